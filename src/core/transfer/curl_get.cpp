/*
 * Runs one HTTP GET with libcurl and streams the response into an HttpSink. curl_get fills a
 * Transfer record and passes its address to every callback. on_header keeps the reason phrase of
 * each status line. on_body builds the response head on the first body bytes, offers it to
 * sink.on_head and passes chunks to sink.on_chunk. on_progress watches the abort flag, and
 * on_ssl_context adds an extra CA. After curl_easy_perform returns, the flags the callbacks left
 * in Transfer decide which failure, if any, is reported.
 */
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "core/transfer/library_calls.hpp"

namespace vellomire::transfer {
namespace {

using net::CurlOptions;
using net::HttpRequest;
using net::HttpResponseHead;
using net::HttpSink;

constexpr long kMaxRedirects = 10;
constexpr std::size_t kMaxReasonLength = 128;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Everything the callbacks of one transfer share.
struct Transfer {
  CURL* easy = nullptr;
  HttpSink* sink = nullptr;
  // on_progress polls this during the transfer; setting it ends the transfer with "the transfer
  // was stopped".
  const std::atomic<bool>* aborted = nullptr;
  const CurlOptions* options = nullptr;
  std::string reason;  // of the last status line seen; redirects reset it
  std::optional<HttpResponseHead> head;
  // Set when sink.on_head declined the body, so the write error curl then reports counts as
  // success.
  bool body_skipped = false;
  // The sink's own error, which is reported in place of curl's write error.
  std::optional<std::string> sink_error;
  // Set by on_ssl_context and preferred over curl's error buffer as the failure detail.
  std::string ca_error;

  // Reads the status and length of the response curl is handling now; the length stays unset when
  // curl reports none (-1).
  HttpResponseHead make_head() const {
    HttpResponseHead h;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    h.status = static_cast<int>(status);
    h.reason = reason;
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0)
      h.content_length = static_cast<std::uint64_t>(length);
    return h;
  }
};

// "HTTP/1.1 404 Not Found\r\n" -> "Not Found"; HTTP/2 sends no phrase.
std::string reason_of(std::string_view status_line) {
  while (!status_line.empty() && (status_line.back() == '\r' || status_line.back() == '\n'))
    status_line.remove_suffix(1);
  auto first = status_line.find(' ');
  if (first == std::string_view::npos) return {};
  auto second = status_line.find(' ', first + 1);
  if (second == std::string_view::npos) return {};
  // Example: "HTTP/1.1 404 Not Found" has spaces at 8 and 12, which leaves "Not Found". The phrase
  // is capped at kMaxReasonLength bytes, and control bytes become '?'.
  auto reason = status_line.substr(second + 1, kMaxReasonLength);
  std::string out;
  for (char c : reason) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
  return out;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // Each response in a redirect chain sends its own status line, so the reason ends as that of the
  // last one.
  if (line.starts_with("HTTP/")) t->reason = reason_of(line);
  // Returning less than the full size would make curl stop the transfer.
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Only the first body chunk builds the head; by then curl has followed any redirects.
  if (!t->head) {
    t->head = t->make_head();
    if (t->sink->on_head && !t->sink->on_head(*t->head)) {
      t->body_skipped = true;
      // curl turns this into CURLE_WRITE_ERROR, which curl_get maps back to the head.
      return CURL_WRITEFUNC_ERROR;
    }
  }
  std::size_t length = size * count;
  if (t->sink->on_chunk) {
    auto written = t->sink->on_chunk(std::string_view(data, length));
    if (!written) {
      t->sink_error = written.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes curl stop with CURLE_ABORTED_BY_CALLBACK.
  return static_cast<Transfer*>(user)->aborted->load() ? 1 : 0;
}

// Adds the extra CA to the store curl filled from the system's trust, so it widens that trust
// rather than replacing it.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  const std::string file = t->options->extra_ca_file.string();
  if (!store || X509_STORE_load_file(store, file.c_str()) != 1) {
    char detail[256] = "";
    // Takes the earliest queued OpenSSL error as the detail, then clears the queue so later
    // OpenSSL calls on this thread start clean.
    ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
    ERR_clear_error();
    t->ca_error = "could not load the extra CA file " + file + ": " + detail;
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

}  // namespace

Result<HttpResponseHead> curl_get(const CurlOptions& options, const std::atomic<bool>& aborted,
                                  const HttpRequest& request, HttpSink& sink) {
  // Checked before any setup, so a stopped caller does no network work.
  if (aborted.load()) return fail("the transfer was stopped");
  // Whole milliseconds left, at least one: curl reads 0 as no time-out at all.
  long time_left_ms = 0;
  if (request.deadline) {
    // Example: 1.2 ms left rounds up to 2. A deadline already passed gives 0 or less and fails at
    // once.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*request.deadline -
                                                             std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(std::string(net::kTransferDeadlineMessage));
    time_left_ms = static_cast<long>(left.count());
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("could not start an HTTP transfer");
  CURL* e = easy.get();

  Transfer t;
  t.easy = e;
  t.sink = &sink;
  t.aborted = &aborted;
  t.options = &options;

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& h : request.headers) {
    std::string line = h.name + ": " + h.value;
    // curl_slist_append returns the head of the list, a new one on the first call. The old pointer
    // is released before the reset so the same list is not freed twice, and on failure headers
    // still owns and frees what was built.
    curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
    if (!appended) return fail("could not set the request headers");
    (void)headers.release();
    headers.reset(appended);
  }

  // curl writes its detailed message here; the buffer has to outlive curl_easy_perform.
  char error_text[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  // Keeps curl from using signals for its time-outs.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Plain HTTP is allowed only for the first URL and only when the request asks for it; redirects
  // are held to HTTPS below.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, request.allow_plain_http ? "http,https" : "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // TLS 1.2 is the lowest version curl will accept.
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
  // curl stops a transfer that moves fewer than low_speed_limit bytes a second for
  // stall_timeout.count() seconds.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_limit);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
  // Without a deadline no total time-out is set, and only the connect and stall limits apply.
  if (time_left_ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, time_left_ms);
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (!options.trust_store_override.empty())
    curl_easy_setopt(e, CURLOPT_CAINFO, options.trust_store_override.c_str());
  if (!options.extra_ca_file.empty()) {
    // A cached store would be shared beyond this transfer; the extra CA goes into a fresh one.
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
    // curl calls on_ssl_context with the address of t, which lives until curl_get returns.
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  CURLcode code = curl_easy_perform(e);
  // Checked first, because a sink failure also surfaces as CURLE_WRITE_ERROR.
  if (t.sink_error) return fail(*t.sink_error);
  if (code == CURLE_WRITE_ERROR && t.body_skipped) return *t.head;
  if (code == CURLE_ABORTED_BY_CALLBACK && aborted.load()) return fail("the transfer was stopped");
  // A time-out that comes before the deadline, such as a connect time-out, falls through to curl's
  // own message.
  if (code == CURLE_OPERATION_TIMEDOUT && request.deadline &&
      std::chrono::steady_clock::now() >= *request.deadline)
    return fail(std::string(net::kTransferDeadlineMessage));
  if (code != CURLE_OK) {
    std::string message = curl_easy_strerror(code);
    std::string detail = !t.ca_error.empty() ? t.ca_error : std::string(error_text);
    if (!detail.empty()) message += ": " + detail;
    return fail(message);
  }
  // A response with no body never reached on_body, so the head is built here. on_head's answer is
  // ignored because there is nothing left to skip.
  if (!t.head) {
    t.head = t.make_head();
    if (sink.on_head) sink.on_head(*t.head);
  }
  return *t.head;
}

}  // namespace vellomire::transfer
