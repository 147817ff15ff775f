#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/updates/install/bundle_install.hpp"
#include "core/updates/install/command_runner.hpp"

namespace vellomire::platform {

// Linux: renameat2 with RENAME_EXCHANGE swaps the bundles; one pkexec runs the administrator's
// move, so the user is asked once.
class LinuxBundleOps final : public updates::BundleOps {
 public:
  explicit LinuxBundleOps(std::unique_ptr<updates::CommandRunner> runner);

  std::error_code exchange(const std::filesystem::path& a, const std::filesystem::path& b) override;
  std::error_code rename(const std::filesystem::path& from,
                         const std::filesystem::path& to) override;
  Result<> privileged_replace(const std::filesystem::path& bundle,
                              const std::filesystem::path& replacement,
                              const std::filesystem::path& aside, bool root_owned) override;
  void touch(const std::filesystem::path& bundle) override;

 private:
  std::unique_ptr<updates::CommandRunner> runner_;
};

// The administrator's step, run by the shell: a fixed script that gets every path as a
// positional argument, never inside its text, so no character of a path can change what it
// does. It moves the bundle aside, the new bundle to its place, and the bundle back when that
// fails (each move to the path itself, never into a folder that happens to be there); with an
// owner given, the new bundle belongs to root first.
extern const std::string_view kPrivilegedReplaceScript;
std::vector<std::string> pkexec_replace_command(const std::filesystem::path& bundle,
                                                const std::filesystem::path& replacement,
                                                const std::filesystem::path& aside,
                                                bool root_owned);
// touch with the bundle's path, so that the desktop notices the change.
std::vector<std::string> touch_command(const std::filesystem::path& bundle);

}  // namespace vellomire::platform
