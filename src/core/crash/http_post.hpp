#pragma once
#include <atomic>
#include <chrono>
#include <expected>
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

struct PostError {
  enum class Kind {
    TimedOut,   // no answer within the time-out
    Cancelled,  // `cancel` was set
    Failed,     // anything else: no connection, a broken exchange
  };
  Kind kind;
  std::string message;
};

// Sends the request and returns the HTTP status. Redirects are not followed. libcurl is loaded
// at the first request (see core/transfer/functions.hpp): a failure to load it fails the
// request as a server that cannot be reached does.
std::expected<long, PostError> http_post(const PostRequest& request);

}  // namespace vellomire::crash
