#pragma once
#include <filesystem>

#include "core/result.hpp"

namespace vellomire::platform {

// The absolute path of this process's executable, as the system knows it: everything else in the
// bundle is found beside it, wherever the bundle was put.
Result<std::filesystem::path> own_executable();

}  // namespace vellomire::platform
