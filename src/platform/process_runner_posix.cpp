#include "platform/process_runner_posix.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <thread>

#include "core/os_error.hpp"

namespace vellomire::platform::portable {
namespace {

// The pipe through which a waiting thread says that its child has ended. The thread keeps it
// alive until it has written, so the write never meets a closed reading end.
struct EndNotice {
  UniqueFd read;
  UniqueFd write;
};

class WaitThreadExit final : public supervision::ChildExit {
 public:
  WaitThreadExit(pid_t pid, std::shared_ptr<EndNotice> notice)
      : pid_(pid), notice_(std::move(notice)) {}
  [[nodiscard]] int ended_fd() const override { return notice_->read.get(); }
  // The record calls this only while the child is unreaped, so the number is still the child's.
  int send(int signo) override { return ::kill(pid_, signo) == 0 ? 0 : errno; }

 private:
  pid_t pid_;
  std::shared_ptr<EndNotice> notice_;
};

void wait_and_tell(pid_t pid, const std::shared_ptr<EndNotice>& notice) {
  siginfo_t info{};
  // WNOWAIT: the child stays a zombie, to be reaped by its record. Any failure is told as an
  // end too; the reap then reports what is wrong.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  const char ended = 1;
  while (::write(notice->write.get(), &ended, 1) < 0 && errno == EINTR) {
  }
}

bool set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

unsigned read_descriptor_limit() {
  const long limit = ::sysconf(_SC_OPEN_MAX);
  // Unknown or unlimited: the first 64 Ki descriptors, as many as an app of this kind opens.
  if (limit <= 0 || limit > 65536) return 65536;
  return static_cast<unsigned>(limit);
}

Result<supervision::Pipe> make_cloexec_pipe() {
  // Without pipe2 the ends are open without close-on-exec for a moment; a child of this runner
  // inherits neither, since it closes every descriptor it did not ask for.
  int fds[2];
  if (::pipe(fds) != 0) return fail(os_error_text(errno));
  supervision::Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (!set_close_on_exec(pipe.read.get()) || !set_close_on_exec(pipe.write.get()))
    return fail(os_error_text(errno));
  return pipe;
}

}  // namespace

ProcessRunner::ProcessRunner(boost::asio::any_io_executor executor,
                             std::filesystem::path bundle_dir)
    : PosixProcessRunner(std::move(executor), std::move(bundle_dir)),
      descriptor_limit_(read_descriptor_limit()) {}

void ProcessRunner::close_descriptors(unsigned first, unsigned last) const noexcept {
  const unsigned end = std::min(last, descriptor_limit_ - 1);
  for (unsigned fd = first; fd <= end; ++fd) ::close(static_cast<int>(fd));
}

Result<supervision::Pipe> ProcessRunner::make_pipe() const {
  return make_cloexec_pipe();
}

Result<std::unique_ptr<supervision::ChildExit>> ProcessRunner::watch_exit(pid_t pid) const {
  return watch_child_exit(pid);
}

Result<std::unique_ptr<supervision::ChildExit>> watch_child_exit(pid_t pid) {
  auto pipe = make_cloexec_pipe();
  if (!pipe) return fail(pipe.error());
  auto notice = std::make_shared<EndNotice>(std::move(pipe->read), std::move(pipe->write));
  try {
    // Detached: it ends with the child, and holds nothing but the notice.
    std::thread([pid, notice] { wait_and_tell(pid, notice); }).detach();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return std::make_unique<WaitThreadExit>(pid, std::move(notice));
}

}  // namespace vellomire::platform::portable
