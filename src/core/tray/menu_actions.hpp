#pragma once
#include <string>

#include "core/result.hpp"

namespace vellomire {
struct App;
}

namespace vellomire::tray {

// Dispatches a menu selection by item identifier; unknown identifiers are ignored.
void on_menu_event(App& app, const std::string& item_id);
Result<> open_browser(App& app);
// The address of the server's page: http://127.0.0.1 with the port the state holds now.
std::string page_address(App& app);
Result<> toggle_autostart(App& app);

}  // namespace vellomire::tray
