#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>

#include "core/net/http.hpp"
#include "core/updates/transport/http_client.hpp"

namespace vellomire::updates {

using net::CurlOptions;

// HttpClient on libcurl's easy interface with OpenSSL: https (and plain http where the request
// allows it), peer and host-name verification always on, TLS 1.2 or later, at most 10
// redirects and never to plain http. One easy handle per transfer, so transfers on several
// threads share nothing. libcurl is loaded at the first transfer, not with the client (see
// core/transfer/functions.hpp); a failure to load it is that transfer's failure.
class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(CurlOptions options = {});
  Result<HttpResponseHead> get(const HttpRequest& request, HttpSink& sink) override;
  // Transfers under way notice at libcurl's next progress call, which comes even while idle.
  void abort_all() override { aborted_.store(true); }

 private:
  CurlOptions options_;
  std::atomic<bool> aborted_{false};
};

}  // namespace vellomire::updates
