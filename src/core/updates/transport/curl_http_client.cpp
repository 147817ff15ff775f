#include "core/updates/transport/curl_http_client.hpp"

#include "core/transfer/functions.hpp"

namespace vellomire::updates {

// Nothing is loaded here: the tray app makes its client at start, and its first check comes
// seconds later, or never.
CurlHttpClient::CurlHttpClient(CurlOptions options) : options_(std::move(options)) {}

Result<HttpResponseHead> CurlHttpClient::get(const HttpRequest& request, HttpSink& sink) {
  if (aborted_.load()) return fail("the transfer was stopped");
  auto library = transfer::functions();
  if (!library) return std::unexpected(library.error());
  return (*library)->http_get(options_, aborted_, request, sink);
}

}  // namespace vellomire::updates
