#include "shell/qt_tray.hpp"

namespace vellomire::shell {

// Placeholder until the Qt tray lands: nothing can be built.
struct QtTray::Impl {};

QtTray::QtTray(bool /*headless*/) : impl_(std::make_unique<Impl>()) {}
QtTray::~QtTray() = default;

Result<std::shared_ptr<desktop::MenuItem>> QtTray::make_item(std::string, std::string) {
  return fail("tray not available");
}
Result<std::shared_ptr<desktop::CheckMenuItem>> QtTray::make_check_item(std::string, std::string, bool) {
  return fail("tray not available");
}
Result<std::shared_ptr<desktop::Menu>> QtTray::make_menu(std::vector<std::shared_ptr<desktop::MenuItem>>) {
  return fail("tray not available");
}
Result<> QtTray::create_tray_icon(desktop::TrayIconOptions) { return fail("tray not available"); }
std::shared_ptr<desktop::TrayIcon> QtTray::tray_icon(std::string_view) { return nullptr; }

}  // namespace vellomire::shell
