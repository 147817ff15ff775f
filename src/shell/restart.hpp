#pragma once
#include <filesystem>

#include "core/result.hpp"
#include "platform/single_instance.hpp"

namespace vellomire::shell {

// Starts `executable` (with no arguments) as a new, independent process.
Result<> start_again(const std::filesystem::path& executable);

// The exit path's restart: lets go of this instance's lock first, so the new process becomes the
// instance instead of handing its start to this one, which is about to end.
Result<> restart_as_new_instance(platform::InstanceLock* lock,
                                 const std::filesystem::path& executable);

}  // namespace vellomire::shell
