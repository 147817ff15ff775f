/*
 * Sends one HTTP POST with libcurl and returns the response status, throwing the body away.
 * discard_body swallows the response, and check_cancel lets the caller's flag stop the transfer.
 * curl failures are sorted into timed-out, cancelled or failed.
 */
#include <curl/curl.h>

#include <memory>

#include "core/transfer/library_calls.hpp"

namespace vellomire::transfer {
namespace {

using net::PostError;
using net::PostRequest;

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

int check_cancel(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* flag = static_cast<const std::atomic<bool>*>(cancel);
  // A null flag means the post cannot be cancelled and keeps running.
  return flag && flag->load() ? 1 : 0;
}

}  // namespace

std::expected<long, PostError> curl_post(const PostRequest& request) {
  const auto failed = [](PostError::Kind kind, std::string message) {
    return std::unexpected(PostError{kind, std::move(message)});
  };
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return failed(PostError::Kind::Failed, "cannot make an HTTP request");
  curl_slist* raw_headers = nullptr;
  for (const auto& header : request.headers) {
    curl_slist* next = curl_slist_append(raw_headers, header.c_str());
    if (!next) {
      // No unique_ptr owns the list yet, so the partial list is freed here.
      curl_slist_free_all(raw_headers);
      return failed(PostError::Kind::Failed, "cannot make an HTTP request");
    }
    raw_headers = next;
  }
  // No "Expect: 100-continue" round trip: it would spend the short time-out waiting.
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);

  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // curl does not copy this body, so request.body must stay alive until curl_easy_perform returns.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  // The time-out covers the whole request and is read in milliseconds.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, check_cancel);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.cancel));

  if (CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
    // Example: a request that runs past request.timeout gives CURLE_OPERATION_TIMEDOUT and
    // Kind::TimedOut. Any other error besides these two is Failed.
    const auto kind = rc == CURLE_OPERATION_TIMEDOUT    ? PostError::Kind::TimedOut
                      : rc == CURLE_ABORTED_BY_CALLBACK ? PostError::Kind::Cancelled
                                                        : PostError::Kind::Failed;
    return failed(kind, curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Any status, including 4xx and 5xx, comes back as a value; only transport failures are errors.
  return status;
}

}  // namespace vellomire::transfer
