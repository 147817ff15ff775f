/*
 * Starts a program through posix_spawn in a new process group whose id is the child's own pid,
 * with SIGPIPE reset to its default in the child and, when asked, standard input opened on
 * /dev/null. The spawn settings live for this one call and are destroyed before the result is
 * returned.
 */
#include "platform/spawn_own_group.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace vellomire::platform {

std::expected<pid_t, int> spawn_in_own_group(const std::string& path, std::vector<std::string> args,
                                             bool stdin_from_null,
                                             std::vector<std::string>* environment) {
  // These pointers point into `args` and `*environment`, which must outlive the posix_spawn call.
  // Both lists end with the nullptr that call requires.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (environment) {
    for (auto& entry : *environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_from_null)
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(),
                             environment ? envp.data() : environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

}  // namespace vellomire::platform
