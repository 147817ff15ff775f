#pragma once
#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace vellomire::platform {

// Starts `path` with `args` (args[0] included) in a process group of its own, so that signals
// aimed at this app's group spare it, and with SIGPIPE back to its default action: this app
// ignores it, and a started program would keep that. Standard input comes from /dev/null when
// asked. The child gets `environment` ("NAME=value" entries) when given, else this process's
// own. The child's pid, or the error number of the failed start.
std::expected<pid_t, int> spawn_in_own_group(const std::string& path, std::vector<std::string> args,
                                             bool stdin_from_null = false,
                                             std::vector<std::string>* environment = nullptr);

}  // namespace vellomire::platform
