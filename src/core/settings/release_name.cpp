/*
 * Builds the crash-report release name once, on first call, by joining package name and version
 * with an "@".
 */
#include "core/settings/release_name.hpp"

namespace vellomire::settings {
namespace {
constexpr const char* kPackageName = "vellomire-desktop";
constexpr const char* kPackageVersion = "0.1.0";
}  // namespace

const std::string& release_name() {
  static const std::string name = std::string(kPackageName) + "@" + kPackageVersion;
  return name;
}

}  // namespace vellomire::settings
