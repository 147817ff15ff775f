#pragma once
#include <string>

namespace vellomire::settings {

// "vellomire-desktop@0.1.0": the crash-report release. Its package version is set apart from
// the application version on purpose.
const std::string& release_name();

}  // namespace vellomire::settings
