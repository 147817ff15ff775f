#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

// What a transfer is asked and what it answers: the updater's GET and the crash reporter's POST,
// as the network library's functions (core/transfer/functions.hpp) take them.
namespace vellomire::net {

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

}  // namespace vellomire::net
