/*
 * Starts a program directly with posix_spawn and blocks until it ends, turning its wait status
 * into a single integer.
 */
#include "core/updates/install/command_runner.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "core/os_error.hpp"

// The child gets this process's environment unchanged.
extern char** environ;

namespace vellomire::updates {

Result<int> SpawnRunner::run(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("No program to run");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opening /dev/null on descriptor 0 in the child keeps it from reading this process's input;
  // descriptors 1 and 2 are inherited.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail("Failed to run " + argv[0] + ": " + os_error_text(rc));

  int status = 0;
  // EINTR only means a signal arrived during the wait, so the wait is retried.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("Failed to wait for " + argv[0] + ": " + os_error_text(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by signal 9 gives 137.
  return 128 + WTERMSIG(status);
}

}  // namespace vellomire::updates
