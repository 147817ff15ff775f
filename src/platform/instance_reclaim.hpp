#pragma once
#include <filesystem>

#include "core/result.hpp"
#include "platform/single_instance.hpp"

namespace vellomire::platform {

// Takes the instance lock at `lock_file` back after this process let go of it for a new
// version that has since ended. Fails, without waiting, when another process holds it.
Result<InstanceLock> reclaim_instance_lock(const std::filesystem::path& lock_file);

}  // namespace vellomire::platform
