/*
 * Starts one transfer child with posix_spawn and hands back its record with our end of a connected
 * socket pair. The spawn settings give the child its own process group, an empty signal mask and
 * the default SIGPIPE action. Once it is running, the child's end is closed here, so only the
 * child holds it and our end sees the end of the stream when the child's copies close. The exit is
 * watched through a pidfd on Linux when asked for and available, otherwise by the portable
 * watcher. If watching cannot start, the child is killed and reaped before the error returns.
 */
#include "platform/fetch_child_start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/os_error.hpp"
#include "platform/own_executable.hpp"
#include "platform/process_runner_posix.hpp"
#include "platform/spawn_settings.hpp"
#ifdef __linux__
#include "platform/process_runner_linux.hpp"
#endif

extern char** environ;

namespace vellomire::platform {
namespace {

Result<std::unique_ptr<supervision::ChildExit>> watch_fetch_child_exit(pid_t pid, ExitWatch watch) {
#ifdef __linux__
  if (watch == ExitWatch::Best && pidfd::available()) return pidfd::watch_child_exit(pid);
#else
  (void)watch;
#endif
  return portable::watch_child_exit(pid);
}

}  // namespace

Result<updates::FetchChild> start_fetch_child(const std::filesystem::path& program,
                                              const std::vector<std::string>& args,
                                              ExitWatch watch) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return fail(os_error_text(errno));
  UniqueFd ours(fds[0]);
  UniqueFd theirs(fds[1]);
  // Both ends are close-on-exec, so the child keeps only the copies made at 0 and 1 (dup2 copies
  // do not carry the flag), not the originals.
  for (int fd : fds)
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return fail(os_error_text(errno));

  SpawnSettings spawn;
  int rc = posix_spawn_file_actions_adddup2(&spawn.actions, theirs.get(), 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&spawn.actions, theirs.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&spawn.actions, 2, "/dev/null", O_WRONLY, 0);
#ifdef __linux__
  // Every other descriptor closes, close-on-exec or not.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
#endif
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&spawn.attributes, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&spawn.attributes, &none);
  // Process group 0 means a new group whose number is the child's own pid.
  if (rc == 0) rc = posix_spawnattr_setpgroup(&spawn.attributes, 0);
  if (rc == 0)
    rc = posix_spawnattr_setflags(
        &spawn.attributes,
        static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  if (rc != 0) return fail(os_error_text(rc));

  // posix_spawn takes mutable char pointers, so the arguments are copied and pointed into, with a
  // null pointer ending the list.
  std::vector<std::string> arguments = args;
  std::vector<char*> argv;
  for (auto& arg : arguments) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  rc =
      ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attributes, argv.data(), environ);
  if (rc != 0) return fail(os_error_text(rc));
  theirs.reset();

  // Nobody else reaps it, so its number still names it here.
  auto exit = watch_fetch_child_exit(pid, watch);
  if (!exit) {
    ::kill(pid, SIGKILL);
    // The reap is retried on EINTR, so the killed child does not stay a zombie.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(exit.error());
  }
  return updates::FetchChild{std::make_shared<supervision::ChildRecord>(pid, std::move(*exit)),
                             std::move(ours)};
}

updates::FetchChildStarter own_fetch_child_starter() {
  return []() -> Result<updates::FetchChild> {
    auto executable = own_executable();
    if (!executable) return fail(executable.error());
    return start_fetch_child(*executable,
                             {executable->string(), std::string(updates::kFetchChildArgument)});
  };
}

}  // namespace vellomire::platform
