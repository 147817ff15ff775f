/*
 * Writes console data without ever waiting. write_loop repeats one kind of write until all of it
 * is taken, retries after a signal, and stops with EAGAIN when the console is full.
 * NonBlockingOutput writes its own non-blocking descriptor. PollingOutput chooses once, from
 * fstat, among a plain write, a send, or a zero-timeout poll before each write.
 */
#include "core/logging/console_output.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace vellomire::log {
namespace {

#ifdef MSG_NOSIGNAL
// MSG_NOSIGNAL keeps a socket whose reader left from raising SIGPIPE; without the flag only
// MSG_DONTWAIT is set.
constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
constexpr int kSendFlags = MSG_DONTWAIT;
#endif

bool would_block(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

// Repeats `attempt` until everything is written or it stops short.
template <class Attempt>
ConsoleWrite write_loop(std::string_view data, Attempt attempt) {
  ConsoleWrite result;
  while (result.written < data.size()) {
    ssize_t n = attempt(data.substr(result.written));
    if (n < 0) {
      if (errno == EINTR) continue;
      // EWOULDBLOCK is folded into EAGAIN so callers test one value: 100 bytes of which 60 go
      // before the console fills give written 60, error EAGAIN.
      result.error = would_block(errno) ? EAGAIN : errno;
      return result;
    }
    // A write that takes nothing counts as a full console, so the loop cannot spin.
    if (n == 0) {
      result.error = EAGAIN;
      return result;
    }
    result.written += static_cast<std::size_t>(n);
  }
  return result;
}

class NonBlockingOutput final : public ConsoleOutput {
 public:
  explicit NonBlockingOutput(UniqueFd fd) : fd_(std::move(fd)) {}
  ConsoleWrite write_some(std::string_view data) override {
    return write_loop(
        data, [&](std::string_view rest) { return ::write(fd_.get(), rest.data(), rest.size()); });
  }

 private:
  UniqueFd fd_;
};

class PollingOutput final : public ConsoleOutput {
 public:
  explicit PollingOutput(int fd) : fd_(fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      // If fstat fails, the kind stays Other, the poll path.
      if (S_ISREG(st.st_mode)) kind_ = Kind::File;
      if (S_ISSOCK(st.st_mode)) kind_ = Kind::Socket;
    }
  }

  ConsoleWrite write_some(std::string_view data) override {
    switch (kind_) {
      case Kind::File:
        return write_loop(
            data, [&](std::string_view rest) { return ::write(fd_, rest.data(), rest.size()); });
      case Kind::Socket:
        return write_loop(data, [&](std::string_view rest) {
          return ::send(fd_, rest.data(), rest.size(), kSendFlags);
        });
      case Kind::Other:
        break;
    }
    return write_loop(data, [&](std::string_view rest) -> ssize_t {
      pollfd ready{fd_, POLLOUT, 0};
      int polled = ::poll(&ready, 1, 0);
      if (polled < 0) return -1;
      // POLLERR and POLLHUP count as ready, so the write reports the real error instead of EAGAIN
      // each time.
      if (polled == 0 || !(ready.revents & (POLLOUT | POLLERR | POLLHUP))) {
        errno = EAGAIN;
        return -1;
      }
      // A pipe that polls ready takes PIPE_BUF bytes without waiting; more might wait.
      return ::write(fd_, rest.data(), std::min<std::size_t>(rest.size(), PIPE_BUF));
    });
  }

 private:
  enum class Kind { File, Socket, Other };
  int fd_;
  Kind kind_ = Kind::Other;
};

}  // namespace

std::unique_ptr<ConsoleOutput> make_nonblocking_console_output(UniqueFd fd) {
  return std::make_unique<NonBlockingOutput>(std::move(fd));
}

std::unique_ptr<ConsoleOutput> make_polling_console_output(int fd) {
  return std::make_unique<PollingOutput>(fd);
}

}  // namespace vellomire::log
