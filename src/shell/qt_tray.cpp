/*
 * Keeps one QtTrayIcon per id and shows each only once a panel exists. create_tray_icon decodes
 * the PNG, swaps a template mask for the badge images outside macOS, and builds the
 * status-notifier pixmaps. It then stores the icon under its id and either shows it at once on
 * macOS, leaves it hidden when headless, or hands a TrayWatcher the job of showing it when a panel
 * appears. The waiting map holds the watchers of icons not yet shown, which waiting_for_panel
 * reports.
 */
#include "shell/qt_tray.hpp"

#include <QDBusConnection>
#include <map>

#include "shell/panel_icon.hpp"
#include "shell/qt_menu.hpp"
#include "shell/qt_tray_icon.hpp"
#include "shell/tray_watcher.hpp"

namespace vellomire::shell {

struct QtTray::Impl {
  bool headless;
  TrayTimings timings;
  desktop::ActivationTokenSlot* tokens;
  // std::less<> lets a string_view id find a std::string key without building a string.
  std::map<std::string, std::shared_ptr<QtTrayIcon>, std::less<>> icons;
  // One per icon that waits for a panel; gone once it was shown.
  std::map<std::string, std::unique_ptr<TrayWatcher>, std::less<>> waiting;
};

QtTray::QtTray(bool headless, TrayTimings timings, desktop::ActivationTokenSlot* tokens)
    : impl_(std::make_unique<Impl>()) {
  impl_->headless = headless;
  impl_->timings = timings;
  impl_->tokens = tokens;
}

QtTray::~QtTray() = default;

Result<std::shared_ptr<desktop::MenuItem>> QtTray::make_item(std::string id, std::string label) {
  if (auto here = on_gui_thread(); !here) return fail(here.error());
  return std::make_shared<QtMenuItem>(std::move(id), std::move(label));
}

Result<std::shared_ptr<desktop::CheckMenuItem>> QtTray::make_check_item(std::string id,
                                                                        std::string label,
                                                                        bool checked) {
  if (auto here = on_gui_thread(); !here) return fail(here.error());
  return std::make_shared<QtCheckMenuItem>(std::move(id), std::move(label), checked);
}

Result<std::shared_ptr<desktop::Menu>> QtTray::make_menu(
    std::vector<std::shared_ptr<desktop::MenuItem>> items) {
  // make_qt_menu checks the thread and that every item is non-null and a Qt item.
  auto menu = make_qt_menu(std::move(items));
  if (!menu) return fail(menu.error());
  return std::shared_ptr<desktop::Menu>(std::move(*menu));
}

Result<> QtTray::create_tray_icon(desktop::TrayIconOptions options) {
  if (auto here = on_gui_thread(); !here) return here;
  std::shared_ptr<QtMenu> menu;
  if (options.menu) {
    // Only a QtMenu carries the QMenu the icon attaches; any other menu is refused.
    menu = std::dynamic_pointer_cast<QtMenu>(options.menu);
    if (!menu) return fail("the menu was not made by this shell");
  }
  auto image = decode_tray_icon(options.png, options.icon_as_template);
  if (!image) return fail(image.error());
  IconPixmapList pixmaps;
#if !defined(Q_OS_MACOS)
  // Only macOS tints a mask; elsewhere the panel shows a badge that reads on any background.
  if (options.icon_as_template) {
    auto badge = panel_icon_images();
    if (!badge) return fail(badge.error());
    *image = icon_of(*badge);
    // Each badge size becomes one pixmap, so a status-notifier host gets all six sizes.
    for (const auto& size : *badge) pixmaps.push_back(icon_pixmap(size));
  } else {
    // A non-template icon gets one pixmap per size the decoded icon holds.
    for (const auto& size : image->availableSizes())
      pixmaps.push_back(icon_pixmap(image->pixmap(size).toImage()));
  }
#endif

  auto icon = std::make_shared<QtTrayIcon>(
      std::move(*image), std::move(pixmaps), std::move(menu), options.menu_on_left_click,
      std::move(options.on_menu_event), impl_->timings, impl_->tokens);
  // An earlier watcher for this id is destroyed before its icon is replaced, so only the new
  // icon's watcher can show anything under this id.
  impl_->waiting.erase(options.id);
  impl_->icons[options.id] = icon;
  // Headless: the icon is stored so tray_icon finds it and menus can be set, but no watcher is
  // made and nothing is shown.
  if (impl_->headless) return {};
#if defined(Q_OS_MACOS)
  icon->show(PanelKind::SystemTray);
  return {};
#else
  auto watcher = std::make_unique<TrayWatcher>(QDBusConnection::sessionBus());
  // The callback captures the map rather than the tray.
  auto* waiting = &impl_->waiting;
  // The watcher belongs to this tray; the icon may be replaced meanwhile, so hold it weakly.
  watcher->when_panel_exists(
      [weak = std::weak_ptr<QtTrayIcon>(icon), waiting, id = options.id](PanelKind kind) {
        if (auto shown = weak.lock()) shown->show(kind);
        // This callback runs inside the watcher, so the watcher is released and deleted later on
        // the event loop instead of destroyed here; erase then only drops the emptied entry.
        if (auto it = waiting->find(id); it != waiting->end()) it->second.release()->deleteLater();
        waiting->erase(id);
      });
  impl_->waiting[options.id] = std::move(watcher);
  return {};
#endif
}

std::shared_ptr<desktop::TrayIcon> QtTray::tray_icon(std::string_view id) {
  auto it = impl_->icons.find(id);
  // Null for an unknown id.
  return it == impl_->icons.end() ? nullptr : it->second;
}

bool QtTray::waiting_for_panel() const {
  // Always false when headless and on macOS, where no watcher is ever stored.
  return !impl_->waiting.empty();
}

}  // namespace vellomire::shell
