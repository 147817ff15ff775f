#include "core/supervision/pidfd_child.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "core/os_error.hpp"

namespace vellomire::supervision {

int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int send_signal_via_pidfd(int pidfd, int signo) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0));
}

Result<> PidfdChild::kill() {
  if (!pidfd_) return fail("the child handle was already spent");
  const int rc = send_signal_via_pidfd(pidfd_.get(), SIGKILL);
  const int error = errno;
  // Spent whatever the outcome: a second kill through the same handle is not offered.
  pidfd_.reset();
  stdin_write_.reset();
  if (rc != 0) return fail(os_error_text(error));
  return {};
}

}  // namespace vellomire::supervision
