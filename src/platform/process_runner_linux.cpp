#include "platform/process_runner_linux.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/os_error.hpp"

namespace vellomire::platform::pidfd {
namespace {

// The pidfd turns readable when the child ends, and signals through it reach that child only.
class PidfdExit final : public supervision::ChildExit {
 public:
  explicit PidfdExit(UniqueFd pidfd) : pidfd_(std::move(pidfd)) {}
  [[nodiscard]] int ended_fd() const override { return pidfd_.get(); }
  int send(int signo) override {
    return send_signal_via_pidfd(pidfd_.get(), signo) == 0 ? 0 : errno;
  }

 private:
  UniqueFd pidfd_;
};

}  // namespace

int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int send_signal_via_pidfd(int pidfd, int signo) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0));
}

bool available() {
  UniqueFd own(open_pidfd(::getpid()));
  return own.valid();
}

void ProcessRunner::close_descriptors(unsigned first, unsigned last) const noexcept {
  if (::close_range(first, last, 0) == 0) return;
  const unsigned end = std::min(last, 65535u);
  for (unsigned fd = first; fd <= end; ++fd) ::close(static_cast<int>(fd));
}

Result<supervision::Pipe> ProcessRunner::make_pipe() const {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  return supervision::Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<std::unique_ptr<supervision::ChildExit>> ProcessRunner::watch_exit(pid_t pid) const {
  // pidfd_open gives a close-on-exec descriptor.
  UniqueFd pidfd(open_pidfd(pid));
  if (!pidfd) return fail(os_error_text(errno));
  return std::make_unique<PidfdExit>(std::move(pidfd));
}

}  // namespace vellomire::platform::pidfd
