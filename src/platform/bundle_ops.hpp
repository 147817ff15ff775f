#pragma once
#include <memory>

#include "core/updates/install/bundle_install.hpp"

namespace vellomire::platform {

// The installation steps of this build's platform, running helper programs as child processes.
std::unique_ptr<updates::BundleOps> make_bundle_ops();

}  // namespace vellomire::platform
