#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/user_folders.hpp"

namespace vellomire::platform::xdg {

// The app in the desktop's launcher: $XDG_DATA_HOME/applications/<identifier>.desktop
// (~/.local/share/applications by default). None without a home folder.
std::optional<std::filesystem::path> launcher_entry_path(const UserEnvironment& env,
                                                         const std::string& identifier);

// The launcher entry's text: the executable and the bundle's icon by absolute path, Exec quoted
// as in the autostart entry.
Result<std::string> launcher_entry_text(const std::filesystem::path& executable,
                                        const std::filesystem::path& icon);

// The value of `key` in the [Desktop Entry] group of an entry's text, its escapes undone; none
// when the key is not there.
std::optional<std::string> entry_value(std::string_view text, std::string_view key);

struct EntriesRefreshed {
  bool launcher = false;   // the launcher entry was written
  bool autostart = false;  // the autostart entry was rewritten for this executable's path
};

// Keeps the desktop's entries pointing at this bundle wherever it now lies. The launcher entry
// is written when it is missing or starts another path (a moved or first-run bundle). The
// autostart entry, when the user has one that starts an executable of this name elsewhere, is
// rewritten for this path (kept switched off if it was); otherwise it is left as it is.
Result<EntriesRefreshed> refresh_desktop_entries(const UserEnvironment& env,
                                                 const std::string& identifier,
                                                 const std::filesystem::path& executable);

}  // namespace vellomire::platform::xdg
