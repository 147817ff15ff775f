#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vellomire::updates {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string url{};
  std::vector<HttpHeader> headers{};
  // Whether the first URL may be plain http. Redirects never lead to plain http.
  bool allow_plain_http = false;
  // A transfer still under way at this moment fails with kTransferDeadlineMessage, whatever
  // still arrives; none: only the client's stall and connect time-outs end it.
  std::optional<std::chrono::steady_clock::time_point> deadline{};
};

inline constexpr std::string_view kTransferDeadlineMessage =
    "the transfer did not end before its deadline";

// The final response's status line and length, after any redirects were followed.
struct HttpResponseHead {
  int status = 0;
  std::string reason;  // as the server sent it; empty when it sent none (HTTP/2)
  std::optional<std::uint64_t> content_length;
};

// Where a transfer delivers what it receives.
struct HttpSink {
  // Told the final response's head before any of its body; false skips the body, and the
  // transfer then ends successfully with that head.
  std::function<bool(const HttpResponseHead&)> on_head;
  // Given each chunk of the body as it arrives; an error stops the transfer and is its result.
  std::function<Result<>(std::string_view chunk)> on_chunk;
};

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

// The standard reason phrase of a status code ("Not Found" for 404), none for codes without one.
std::optional<std::string_view> canonical_reason(int status);

}  // namespace vellomire::updates
