/*
 * Builds the tray icon's menu through the app's shell and keeps the update item's label current.
 * build_tray makes the first menu and the icon; rebuild_tray_menu makes a whole new menu and sets
 * it on the existing icon, its third item either the update check or, when a version is given, the
 * install item. The state shares three things with the rest of the app: the autostart item's
 * handle, the update item's handle and the pending update's progress label, which a rebuild reads
 * so a download under way stays shown.
 */
#include "core/tray/tray_menu.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/state/app.hpp"
#include "core/tray/menu_actions.hpp"
#include "core/tray/menu_items.hpp"
#include "embedded/tray_icon_png.hpp"

namespace vellomire::tray {
namespace {

using desktop::CheckMenuItem;
using desktop::MenuItem;

Result<std::shared_ptr<MenuItem>> plain_item(App& app, std::string_view id,
                                             std::string_view label) {
  // The shell takes owned strings, so the views are copied here.
  return app.shell.make_item(std::string(id), std::string(label));
}

// The autostart item of a new menu, checked as the login-item manager answers now. Its handle
// replaces the one in the state at once: from here on the state refers to the new menu's item,
// even when a later step of the build fails.
Result<std::shared_ptr<MenuItem>> autostart_item(App& app) {
  auto enabled = is_autostart_enabled(app);
  if (!enabled) return fail(enabled.error());
  auto item =
      app.shell.make_check_item(std::string(kAutostartId), std::string(kAutostartLabel), *enabled);
  if (!item) return fail(item.error());
  // Set before the remaining items are made: if one of them fails, the state holds an item of a
  // menu that is never shown.
  app.state.autostart_item.set(*item);
  return std::shared_ptr<MenuItem>(*item);
}

}  // namespace

std::string update_available_label(std::string_view version) {
  return fmt::format("Update Available (v{})", version);
}

Result<bool> is_autostart_enabled(App& app) {
  return app.login_items.is_enabled();
}

Result<> build_tray(App& app) {
  auto open = plain_item(app, kOpenId, kOpenLabel);
  if (!open) return fail(open.error());
  auto autostart = autostart_item(app);
  if (!autostart) return fail(autostart.error());
  auto check = plain_item(app, kCheckUpdatesId, kCheckUpdatesLabel);
  if (!check) return fail(check.error());
  auto quit = plain_item(app, kQuitId, kQuitLabel);
  if (!quit) return fail(quit.error());

  auto menu = app.shell.make_menu({*open, *autostart, *check, *quit});
  if (!menu) return fail(menu.error());

  desktop::TrayIconOptions options;
  // The same identifier rebuild_tray_menu looks the icon up by.
  options.id = kTrayIconId;
  options.png = embedded::tray_icon_png;
  options.icon_as_template = true;
  options.menu_on_left_click = true;
  options.menu = std::move(*menu);
  // The app outlives the shell's event loop, so the handler may keep a reference to it.
  options.on_menu_event = [&app](const std::string& item_id) { on_menu_event(app, item_id); };
  return app.shell.create_tray_icon(std::move(options));
}

namespace {
Result<> update_item_shows(App& app, std::string label, bool enabled) {
  auto item = app.state.update_item.lock();
  // No update item stored yet: there is nothing to show, and that counts as success.
  if (!*item) return {};
  return (*item)->update(std::move(label), enabled);
}
}  // namespace

std::string downloading_label(std::string_view version, std::optional<int> percent) {
  std::string label = "Downloading v" + std::string(version) + "\u2026";
  if (percent) label += " " + std::to_string(*percent) + "%";
  return label;
}

Result<> show_download_progress(App& app, std::string_view version, std::optional<int> percent) {
  auto label = downloading_label(version, percent);
  // Stored before the item is changed, so a rebuild in between still shows the progress.
  app.state.pending_update->update_progress.set(label);
  return update_item_shows(app, std::move(label), false);
}

Result<> show_update_offered(App& app, std::string_view version) {
  // Cleared so a later rebuild shows the offer, enabled, rather than an old percentage.
  app.state.pending_update->update_progress.set(std::nullopt);
  return update_item_shows(app, update_available_label(version), true);
}

Result<> rebuild_tray_menu(App& app, const std::optional<std::string>& update_version) {
  auto open = plain_item(app, kOpenId, kOpenLabel);
  if (!open) return fail(open.error());
  auto autostart = autostart_item(app);
  if (!autostart) return fail(autostart.error());
  auto quit = plain_item(app, kQuitId, kQuitLabel);
  if (!quit) return fail(quit.error());

  std::shared_ptr<MenuItem> third;
  if (update_version) {
    auto update = plain_item(app, kInstallUpdateId, update_available_label(*update_version));
    if (!update) return fail(update.error());
    // An installation under way keeps its item as it was: showing its progress, disabled.
    if (auto progress = app.state.pending_update->update_progress.get(); progress) {
      if (auto shown = (*update)->update(*progress, false); !shown) return shown;
    }
    // Only this branch sets the handle; a rebuild without a version leaves the earlier one in
    // place.
    app.state.update_item.set(*update);
    third = std::move(*update);
  } else {
    auto check = plain_item(app, kCheckUpdatesId, kCheckUpdatesLabel);
    if (!check) return fail(check.error());
    third = std::move(*check);
  }

  auto menu = app.shell.make_menu({*open, *autostart, third, *quit});
  if (!menu) return fail(menu.error());

  auto icon = app.shell.tray_icon(kTrayIconId);
  // No icon under that identifier yet: the new menu is dropped and the call succeeds.
  if (!icon) return {};
  return icon->set_menu(std::move(*menu));
}

}  // namespace vellomire::tray
