#pragma once
#include <filesystem>

#include "core/result.hpp"

namespace vellomire::shell {

// Starts `executable` (with no arguments) as a new, independent process.
Result<> start_again(const std::filesystem::path& executable);

}  // namespace vellomire::shell
