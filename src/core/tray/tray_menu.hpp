#pragma once
#include <optional>
#include <string>

#include "core/result.hpp"

namespace vellomire {
struct App;
}

namespace vellomire::tray {

inline constexpr const char* kTrayIconId = "main";

Result<bool> is_autostart_enabled(App& app);
// The first menu and the tray icon "main"; run once by the set-up hook on the main thread.
Result<> build_tray(App& app);
// Replaces the menu; main thread only.
Result<> rebuild_tray_menu(App& app, const std::optional<std::string>& update_version);

// Main thread: the update item, in place, shows the download of `version` (disabled), or
// offers `version` again (after a failed download). Nothing happens without an update item.
Result<> show_download_progress(App& app, std::string_view version, std::optional<int> percent);
Result<> show_update_offered(App& app, std::string_view version);

}  // namespace vellomire::tray
