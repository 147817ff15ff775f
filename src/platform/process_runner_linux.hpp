#pragma once
#include <sys/types.h>

#include "core/supervision/posix_process_runner.hpp"

namespace vellomire::platform::pidfd {

// The runner on Linux: each child is watched and signalled through a pidfd, so its end wakes the
// runtime straight from the kernel and no signal can reach a process that took over its number.
// Descriptors are made and closed with pipe2 and close_range. Children start through
// posix_spawn, which glibc runs in the app's own memory until the exec: a fork would copy the
// app's page tables and then fault in every page the child touches before its exec, which
// delays the server's start.
class ProcessRunner final : public supervision::PosixProcessRunner {
 public:
  using PosixProcessRunner::PosixProcessRunner;
  void close_descriptors(unsigned first, unsigned last) const noexcept override;

 protected:
  Result<pid_t> launch(const std::filesystem::path& program, const std::vector<std::string>& env,
                       int in, int out, int err) override;
  Result<supervision::Pipe> make_pipe() const override;
  Result<std::unique_ptr<supervision::ChildExit>> watch_exit(pid_t pid) const override;
};

// Whether this kernel offers pidfds (Linux 5.3 and later, unless a sandbox forbids them).
bool available();

// pidfd_open(2) and pidfd_send_signal(2), which glibc 2.36 does not wrap everywhere: the
// descriptor or -1, and 0 or -1, with errno set.
int open_pidfd(pid_t pid);
int send_signal_via_pidfd(int pidfd, int signo);

// Watches the end of a child that was just started and cannot have been reaped yet, through its
// pidfd; for children started outside a runner.
Result<std::unique_ptr<supervision::ChildExit>> watch_child_exit(pid_t pid);

}  // namespace vellomire::platform::pidfd
