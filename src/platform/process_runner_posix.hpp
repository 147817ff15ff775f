#pragma once
#include <sys/types.h>

#include "core/supervision/posix_process_runner.hpp"

namespace vellomire::platform::portable {

// The runner on systems without pidfds (macOS among them), on POSIX calls alone. A thread per
// child waits for its end with waitid(WNOWAIT), which leaves the child unreaped, and reports it
// through a pipe; signals use kill(2), which is safe because the child's record reaps it only
// under the lock that every signal takes.
class ProcessRunner final : public supervision::PosixProcessRunner {
 public:
  ProcessRunner(boost::asio::any_io_executor executor, std::filesystem::path bundle_dir);
  void close_descriptors(unsigned first, unsigned last) const noexcept override;

 protected:
  Result<supervision::Pipe> make_pipe() const override;
  Result<std::unique_ptr<supervision::ChildExit>> watch_exit(pid_t pid) const override;

 private:
  unsigned descriptor_limit_;  // read before any fork: sysconf is no call for a forked child
};

// Watches the end of a child that was just started and cannot have been reaped yet, with a
// thread of its own as the runner does; for children started outside a runner.
Result<std::unique_ptr<supervision::ChildExit>> watch_child_exit(pid_t pid);

}  // namespace vellomire::platform::portable
