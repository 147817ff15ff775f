#pragma once
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace vellomire::crash {

struct PostRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::chrono::milliseconds timeout{2000};  // the whole exchange, connection included
  // Set from another thread to give up at once (checked several times a second).
  const std::atomic<bool>* cancel = nullptr;
};

// Makes libcurl ready; once, on the main thread, before any other thread may post.
void init_http();

// Sends the request and returns the HTTP status; fails when no answer came within the timeout,
// the request was cancelled, or the connection failed. Redirects are not followed.
Result<long> http_post(const PostRequest& request);

}  // namespace vellomire::crash
