#include "shell/restart.hpp"

#include <signal.h>
#include <spawn.h>

#include <string>
#include <vector>

#include "core/os_error.hpp"

extern char** environ;

namespace vellomire::shell {

Result<pid_t> start_again(const std::filesystem::path& executable,
                          const std::vector<std::string>& args) {
  const std::string path = executable.string();
  std::vector<std::string> copies = args;
  if (copies.empty()) copies.push_back(path);
  std::vector<char*> argv;
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so signals aimed at the old instance's group spare it.
  // Its SIGPIPE action back to the default: this instance ignores it, and that would be kept.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(os_error_text(rc));
  return pid;
}

Result<pid_t> restart_as_new_instance(platform::InstanceLock* lock,
                                      const std::filesystem::path& executable,
                                      const std::vector<std::string>& args) {
  if (lock) lock->release();
  return start_again(executable, args);
}

}  // namespace vellomire::shell
