#pragma once
#include <sys/types.h>

#include "core/supervision/process_runner.hpp"
#include "core/unique_fd.hpp"

namespace vellomire::supervision {

// A child handle that signals through a pidfd, so a kill can never reach a later process that
// happens to reuse the pid. It also keeps the write end of the child's standard input, which
// nobody writes; dropping the handle closes it.
class PidfdChild final : public ChildHandle {
 public:
  PidfdChild(pid_t pid, UniqueFd pidfd, UniqueFd stdin_write)
      : pid_(pid), pidfd_(std::move(pidfd)), stdin_write_(std::move(stdin_write)) {}

  [[nodiscard]] std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }
  Result<> kill() override;

 private:
  pid_t pid_;
  UniqueFd pidfd_;
  UniqueFd stdin_write_;
};

// pidfd_open(2) and pidfd_send_signal(2), which glibc 2.36 does not wrap everywhere.
int open_pidfd(pid_t pid);
int send_signal_via_pidfd(int pidfd, int signo);

}  // namespace vellomire::supervision
