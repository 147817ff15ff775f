#pragma once
#include <QIcon>
#include <QMetaObject>
#include <QSystemTrayIcon>
#include <memory>

#include "core/desktop/activation_token.hpp"
#include "core/desktop/shell.hpp"
#include "shell/dbus_types.hpp"
#include "shell/qt_menu.hpp"
#include "shell/tray_timings.hpp"
#include "shell/tray_watcher.hpp"

namespace vellomire::shell {

class StatusNotifierItem;

// The status-bar icon. The icon object exists from creation (so lookups and menu changes work);
// what the panel shows is made only once a panel exists, and never without a display: an item of
// our own on a status-notifier host, QSystemTrayIcon on an XEmbed tray and on macOS.
class QtTrayIcon final : public desktop::TrayIcon {
 public:
  // `pixmaps`: the icon's images as a status-notifier host gets them; `tokens`: where the
  // activation tokens that host hands over go.
  QtTrayIcon(QIcon icon, IconPixmapList pixmaps, std::shared_ptr<QtMenu> menu,
             bool menu_on_left_click, desktop::MenuEventHandler on_menu_event,
             TrayTimings timings = {}, desktop::ActivationTokenSlot* tokens = nullptr);
  ~QtTrayIcon() override;

  Result<> set_menu(std::shared_ptr<desktop::Menu> menu) override;

  // Makes and shows what this kind of panel shows.
  void show(PanelKind kind);

  [[nodiscard]] const QIcon& icon() const { return icon_; }
  [[nodiscard]] const IconPixmapList& pixmaps() const { return pixmaps_; }
  [[nodiscard]] const std::shared_ptr<QtMenu>& menu() const { return menu_; }
  [[nodiscard]] bool shown() const { return system_icon_ || item_; }
  // Null until shown on that kind of panel.
  [[nodiscard]] QSystemTrayIcon* system_icon() const { return system_icon_.get(); }
  [[nodiscard]] StatusNotifierItem* status_notifier_item() const { return item_.get(); }

 private:
  void attach_menu();
  void on_activated(QSystemTrayIcon::ActivationReason reason);

  QIcon icon_;
  IconPixmapList pixmaps_;
  std::shared_ptr<QtMenu> menu_;
  bool menu_on_left_click_;
  desktop::MenuEventHandler on_menu_event_;
  TrayTimings timings_;
  desktop::ActivationTokenSlot* tokens_;
  QMetaObject::Connection triggered_;
  QMetaObject::Connection activated_;
  std::unique_ptr<QSystemTrayIcon, DeleteLater> system_icon_;
  std::unique_ptr<StatusNotifierItem, DeleteLater> item_;
};

// The PNG as an icon, marked as a mask so that systems that tint template images do.
Result<QIcon> decode_tray_icon(std::span<const unsigned char> png, bool as_template);

}  // namespace vellomire::shell
