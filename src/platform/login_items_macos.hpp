#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "core/desktop/login_items.hpp"
#include "core/result.hpp"
#include "platform/user_folders.hpp"

namespace vellomire::platform::macos {

// Start at login on macOS: a per-user launch agent ~/Library/LaunchAgents/<identifier>.plist
// that runs the executable at load. Enabled means the file exists.
class LaunchAgent final : public desktop::LoginItems {
 public:
  LaunchAgent(const UserEnvironment& env, std::string identifier, std::filesystem::path executable);

  Result<bool> is_enabled() override;
  Result<> enable() override;
  Result<> disable() override;

  // None when the user has no home folder.
  [[nodiscard]] const std::optional<std::filesystem::path>& agent_path() const { return path_; }

 private:
  std::optional<std::filesystem::path> path_;
  std::string identifier_;
  std::filesystem::path executable_;
};

// The property list of the agent; fails for text a property list cannot carry.
Result<std::string> launch_agent_plist(const std::string& label,
                                       const std::filesystem::path& executable);

}  // namespace vellomire::platform::macos
