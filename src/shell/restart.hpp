#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace vellomire::shell {

// Starts `executable` as a new, independent process with the command line `args` (args[0] is
// the name it was called by, passed on as it was).
Result<> start_again(const std::filesystem::path& executable, const std::vector<std::string>& args);

}  // namespace vellomire::shell
