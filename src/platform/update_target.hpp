#pragma once
#include "core/updates/formats/platform_target.hpp"

namespace vellomire::platform {

// The system this build runs on, as release manifests name it: "darwin"/"aarch64"/"app" on
// Apple silicon, "linux"/"x86_64"/"app" for the Linux build.
updates::UpdateTarget update_target();

}  // namespace vellomire::platform
