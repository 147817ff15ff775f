#include "platform/start_again.hpp"

#include "core/os_error.hpp"
#include "platform/spawn_own_group.hpp"

namespace vellomire::platform {

Result<pid_t> start_again(const std::filesystem::path& executable,
                          const std::vector<std::string>& args) {
  const std::string path = executable.string();
  // Its own process group, so signals aimed at the old instance's group spare it.
  auto started = spawn_in_own_group(path, args.empty() ? std::vector<std::string>{path} : args);
  if (!started) return fail(os_error_text(started.error()));
  return *started;
}

Result<pid_t> restart_as_new_instance(InstanceLock* lock, const std::filesystem::path& executable,
                                      const std::vector<std::string>& args) {
  if (lock) lock->release();
  return start_again(executable, args);
}

}  // namespace vellomire::platform
