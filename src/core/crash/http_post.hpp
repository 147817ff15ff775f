#pragma once
#include <atomic>
#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "core/net/http.hpp"
#include "core/result.hpp"

namespace vellomire::crash {

using net::PostError;
using net::PostRequest;

// Sends the request and returns the HTTP status. Redirects are not followed. libcurl is loaded
// at the first request (see core/transfer/functions.hpp): a failure to load it fails the
// request as a server that cannot be reached does.
std::expected<long, PostError> http_post(const PostRequest& request);

}  // namespace vellomire::crash
