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

}  // namespace vellomire::tray
