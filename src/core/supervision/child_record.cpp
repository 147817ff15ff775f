#include "core/supervision/child_record.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "core/os_error.hpp"

namespace vellomire::supervision {

Result<SignalOutcome> ChildRecord::send(int signo) {
  std::lock_guard lock(mutex_);
  if (reaped_) return SignalOutcome::AlreadyEnded;
  const int error = exit_->send(signo);
  if (error == 0) return SignalOutcome::Sent;
  // Only we reap the child, and not yet: a missing process here means it was reaped elsewhere.
  if (error == ESRCH) return SignalOutcome::AlreadyEnded;
  return fail(os_error_text(error));
}

void ChildRecord::kill_group_leftovers() {
  std::lock_guard lock(mutex_);
  // The child leads a group of its own from its start. A group with no process left, or one
  // whose members changed their user, is left as it is.
  if (!reaped_) ::kill(-pid_, SIGKILL);
}

std::expected<int, int> ChildRecord::reap() {
  std::lock_guard lock(mutex_);
  if (reaped_) return std::unexpected(ECHILD);
  int status = 0;
  pid_t reaped = -1;
  // Called once the child has ended, so this does not block.
  do {
    reaped = ::waitpid(pid_, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  const int error = errno;
  // Whatever waitpid said, the number is no longer known to be ours.
  reaped_ = true;
  if (reaped != pid_) return std::unexpected(reaped < 0 ? error : ECHILD);
  return status;
}

}  // namespace vellomire::supervision
