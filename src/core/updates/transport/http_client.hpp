#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/http.hpp"
#include "core/result.hpp"

namespace vellomire::updates {

// The request, its head and its sink are the network floor's (core/net), shared with the
// network library's functions.
using net::HttpHeader;
using net::HttpRequest;
using net::HttpResponseHead;
using net::HttpSink;
using net::kTransferDeadlineMessage;

// Blocking HTTP GET with certificate and host-name verification. Transport failures (no
// connection, TLS, a refused redirect, a sink error) are errors; every HTTP status is a head.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual Result<HttpResponseHead> get(const HttpRequest& request, HttpSink& sink) = 0;
  // Ends the transfers under way soon with an error and fails later ones at once; for shutting
  // down while a download runs.
  virtual void abort_all() = 0;
};

// The headers of the updater's requests: Accept as given, User-Agent.
std::vector<HttpHeader> updater_headers(std::string_view accept, std::string_view user_agent);

// The standard reason phrase of a status code ("Not Found" for 404), none for codes without one.
std::optional<std::string_view> canonical_reason(int status);

}  // namespace vellomire::updates
