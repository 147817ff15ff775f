#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/updates/install/bundle_install.hpp"
#include "core/updates/install/command_runner.hpp"

namespace vellomire::platform {

// Linux: renameat2 with RENAME_EXCHANGE swaps the bundles; pkexec runs the administrator's
// move, one argument vector per step, never a shell.
class LinuxBundleOps final : public updates::BundleOps {
 public:
  explicit LinuxBundleOps(std::unique_ptr<updates::CommandRunner> runner);

  std::error_code exchange(const std::filesystem::path& a, const std::filesystem::path& b) override;
  std::error_code rename(const std::filesystem::path& from,
                         const std::filesystem::path& to) override;
  Result<> privileged_replace(const std::filesystem::path& bundle,
                              const std::filesystem::path& replacement) override;
  void touch(const std::filesystem::path& bundle) override;

 private:
  std::unique_ptr<updates::CommandRunner> runner_;
};

// pkexec's two steps: remove whatever is at the bundle's path, then move the new bundle there
// (as the path itself, never into a folder that happens to be there).
std::vector<std::string> pkexec_remove_command(const std::filesystem::path& bundle);
std::vector<std::string> pkexec_move_command(const std::filesystem::path& from,
                                             const std::filesystem::path& to);
// touch with the bundle's path, so that the desktop notices the change.
std::vector<std::string> touch_command(const std::filesystem::path& bundle);

}  // namespace vellomire::platform
