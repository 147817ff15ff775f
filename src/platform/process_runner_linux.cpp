#include "platform/process_runner_linux.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include "core/os_error.hpp"
#include "platform/spawn_settings.hpp"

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

Result<pid_t> ProcessRunner::launch(const std::filesystem::path& program,
                                    const std::vector<std::string>& env, int in, int out, int err) {
  SpawnSettings spawn;

  // The three pipe ends become 0, 1 and 2; every other descriptor closes, close-on-exec or not.
  int rc = 0;
  for (const auto& [from, to] : {std::pair{in, 0}, std::pair{out, 1}, std::pair{err, 2}})
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&spawn.actions, from, to);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);

  // A group of its own, so that whatever it starts can be found and ended with it; and the
  // default SIGPIPE action, which the app ignores and an exec would otherwise pass on.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&spawn.attributes, &defaults);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&spawn.attributes, 0);
  if (rc == 0)
    rc = posix_spawnattr_setflags(
        &spawn.attributes, static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF));
  if (rc != 0) return fail(os_error_text(rc));

  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};

  // glibc reports a failed exec as the call's result, and reaps that child itself.
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, path.c_str(), &spawn.actions, &spawn.attributes, argv, envp.data());
  if (rc != 0) return fail(os_error_text(rc));
  return pid;
}

Result<supervision::Pipe> ProcessRunner::make_pipe() const {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  return supervision::Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<std::unique_ptr<supervision::ChildExit>> ProcessRunner::watch_exit(pid_t pid) const {
  return watch_child_exit(pid);
}

Result<std::unique_ptr<supervision::ChildExit>> watch_child_exit(pid_t pid) {
  // pidfd_open gives a close-on-exec descriptor.
  UniqueFd pidfd(open_pidfd(pid));
  if (!pidfd) return fail(os_error_text(errno));
  return std::make_unique<PidfdExit>(std::move(pidfd));
}

}  // namespace vellomire::platform::pidfd
