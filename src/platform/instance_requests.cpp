/*
 * Serve the instance socket. They accept connections only from this user, read each request
 * without blocking, judge it against the open request, and limit how often an open may act.
 */
#include "platform/instance_requests.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/single_instance.hpp"

namespace vellomire::platform {

RequestState judge_request(std::string_view received, bool ended) {
  if (received == kOpenRequest) return RequestState::Open;
  // An empty `received` is a prefix too, so a silent connection stays Incomplete until its peer
  // closes, and is then Ignored.
  if (!ended && kOpenRequest.starts_with(received)) return RequestState::Incomplete;
  return RequestState::Ignored;
}

std::optional<UniqueFd> accept_connection(int listener_fd) {
  for (;;) {
    UniqueFd fd(::accept4(listener_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return std::nullopt;  // EAGAIN: none waits; anything else: try again on the next wake-up
    }
    ucred peer{};
    socklen_t size = sizeof(peer);
    // For another user's peer, an empty UniqueFd is returned and `fd` closes that connection as it
    // goes out of scope.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        peer.uid != ::geteuid())
      return UniqueFd{};
    return fd;
  }
}

RequestState read_request(int fd, std::string& received) {
  // One byte more than the request: enough to see that a peer sent something longer.
  char buffer[kOpenRequest.size() + 1];
  for (;;) {
    // Room shrinks as `received` grows, so it never exceeds the request's length plus one.
    const std::size_t room = sizeof(buffer) - received.size();
    const ssize_t n = ::recv(fd, buffer, room, MSG_DONTWAIT);
    if (n > 0) {
      received.append(buffer, static_cast<std::size_t>(n));
      const auto state = judge_request(received, false);
      if (state != RequestState::Incomplete) return state;
      continue;
    }
    if (n == 0) return judge_request(received, true);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return judge_request(received, false);
    return RequestState::Ignored;
  }
}

bool RequestWindow::admit(std::chrono::steady_clock::time_point now) {
  // With a 2000 ms window opened at t=0, t=1999 ms is refused and t=2000 ms is admitted, starting
  // a new window.
  if (opened_ && now < *opened_ + length_) return false;
  opened_ = now;
  return true;
}

}  // namespace vellomire::platform
