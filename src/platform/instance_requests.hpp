#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/unique_fd.hpp"

namespace vellomire::platform {

// Where one connection to the instance socket stands.
enum class RequestState {
  Incomplete,  // a beginning of the request; more may come
  Open,        // exactly the open request
  Ignored,     // anything else: other bytes, more bytes, or the end before the whole request
};

// Judges what a connection sent so far; `ended` when the peer closed its side.
RequestState judge_request(std::string_view received, bool ended);

// Takes one waiting connection off the non-blocking listener, itself non-blocking. None when no
// connection waits. A connection whose peer is not this user is closed at once and yields an
// invalid descriptor, so the caller goes on to the next one.
std::optional<UniqueFd> accept_connection(int listener_fd);

// Reads what the peer sent since the last call, without waiting, and judges it. Never keeps
// more than the request's length.
RequestState read_request(int fd, std::string& received);

// Every bound of serving the instance socket (the backlog is the listener's, kListenBacklog).
// The same whichever loop serves it.
struct InstanceServeLimits {
  // Served at once; more wait in the backlog. Room for a crowd of idle peers beside a real
  // start, which then waits at most one `patience` for its turn.
  std::size_t connections = 128;
  // For a connection to send its whole request, from its acceptance.
  std::chrono::milliseconds patience{1'000};
  // At most one open per window, however many requests arrive in it.
  std::chrono::milliseconds open_window{2'000};
};

// Lets one request act per window of `length`, however many arrive: a thousand "open"s within a
// moment open one page, not a thousand browsers. The window starts with the request it lets
// through; those inside it are dropped, not saved for later (the page was just opened).
class RequestWindow {
 public:
  explicit RequestWindow(std::chrono::steady_clock::duration length) : length_(length) {}
  bool admit(std::chrono::steady_clock::time_point now);

 private:
  std::chrono::steady_clock::duration length_;
  std::optional<std::chrono::steady_clock::time_point> opened_;
};

}  // namespace vellomire::platform
