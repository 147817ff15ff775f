#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "core/desktop/login_items.hpp"
#include "core/result.hpp"
#include "platform/user_folders.hpp"

namespace vellomire::platform::xdg {

// Start at login on freedesktop systems: an autostart entry
// $XDG_CONFIG_HOME/autostart/<identifier>.desktop (~/.config/autostart by default). The entry
// names the executable and the bundle's icon by absolute path, as they are when it is written:
// the bundle may live anywhere, and installs nothing into the desktop's icon themes.
class AutostartEntry final : public desktop::LoginItems {
 public:
  AutostartEntry(const UserEnvironment& env, const std::string& identifier,
                 std::filesystem::path executable);

  Result<bool> is_enabled() override;
  Result<> enable() override;
  Result<> disable() override;

  // None when the user has no home folder to derive it from.
  [[nodiscard]] const std::optional<std::filesystem::path>& entry_path() const { return path_; }

 private:
  std::optional<std::filesystem::path> path_;
  std::filesystem::path executable_;
};

// The package icon that travels in the bundle beside the executable.
std::filesystem::path bundle_icon(const std::filesystem::path& executable);

// The entry's text for `executable` and `icon`; fails for a path a desktop entry cannot carry.
Result<std::string> autostart_entry_text(const std::filesystem::path& executable,
                                         const std::filesystem::path& icon);

// Text as the value of a string key: with the escapes every reader undoes first.
Result<std::string> string_value(const std::string& text);

// The executable as one argument of an Exec key: quoted and escaped as desktop entries require.
Result<std::string> exec_argument(const std::string& executable);

// The Exec key's value that starts `executable` with no arguments: the argument above, started
// through `env` when the path holds a "%" (readers that look the program up before undoing
// "%%" would otherwise find no such file).
Result<std::string> exec_value(const std::string& executable);

}  // namespace vellomire::platform::xdg
