#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>

#include "core/updates/transport/http_client.hpp"

namespace vellomire::updates {

struct CurlOptions {
  // One more CA certificate file (PEM) trusted on top of the system's certificate store, for
  // test servers; none when empty.
  std::filesystem::path extra_ca_file{};
  // Replaces the system's certificate store; only tests set it, to show what the extra CA adds.
  std::filesystem::path trust_store_override{};
  // A transfer that cannot connect within this time, or receives less than `low_speed_limit`
  // bytes a second for `stall_timeout`, fails instead of holding its thread: a server that
  // drips cannot hold the updater.
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds stall_timeout{60};
  long low_speed_limit = 1024;
};

// HttpClient on libcurl's easy interface with OpenSSL: https (and plain http where the request
// allows it), peer and host-name verification always on, TLS 1.2 or later, at most 10
// redirects and never to plain http. One easy handle per transfer, so transfers on several
// threads share nothing. libcurl is loaded at the first transfer, not with the client (see
// core/transfer/functions.hpp); a failure to load it is that transfer's failure.
class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(CurlOptions options = {});
  Result<HttpResponseHead> get(const HttpRequest& request, HttpSink& sink) override;
  // Transfers under way notice within about a second.
  void abort_all() override { aborted_.store(true); }

 private:
  CurlOptions options_;
  std::atomic<bool> aborted_{false};
};

}  // namespace vellomire::updates
