#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/single_instance.hpp"

namespace vellomire::platform {

// Starts `executable` as a new, independent process with the command line `args` (args[0] is
// the name it was called by, passed on as it was). Returns its process id.
Result<pid_t> start_again(const std::filesystem::path& executable,
                          const std::vector<std::string>& args);

// The exit path's restart: lets go of this instance's lock first, so the new process becomes the
// instance instead of handing its start to this one, which is about to end.
Result<pid_t> restart_as_new_instance(InstanceLock* lock, const std::filesystem::path& executable,
                                      const std::vector<std::string>& args);

}  // namespace vellomire::platform
