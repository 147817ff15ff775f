#pragma once
#include <QIcon>
#include <QMetaObject>
#include <QSystemTrayIcon>
#include <memory>

#include "core/desktop/shell.hpp"
#include "shell/qt_menu.hpp"

namespace vellomire::shell {

class TrayWatcher;

// The status-bar icon over QSystemTrayIcon. The icon object exists from creation (so lookups
// and menu changes work), but the system icon is made only once a panel can show it, and never
// when the app runs without a display.
class QtTrayIcon final : public desktop::TrayIcon {
 public:
  QtTrayIcon(QIcon icon, std::shared_ptr<QtMenu> menu, bool menu_on_left_click,
             desktop::MenuEventHandler on_menu_event);
  ~QtTrayIcon() override;

  Result<> set_menu(std::shared_ptr<desktop::Menu> menu) override;

  // Makes and shows the system icon (when a panel exists).
  void show();

  [[nodiscard]] const QIcon& icon() const { return icon_; }
  [[nodiscard]] const std::shared_ptr<QtMenu>& menu() const { return menu_; }
  // Null until shown.
  [[nodiscard]] QSystemTrayIcon* system_icon() const { return system_icon_.get(); }

 private:
  void attach_menu();
  void on_activated(QSystemTrayIcon::ActivationReason reason);

  QIcon icon_;
  std::shared_ptr<QtMenu> menu_;
  bool menu_on_left_click_;
  desktop::MenuEventHandler on_menu_event_;
  QMetaObject::Connection triggered_;
  QMetaObject::Connection activated_;
  std::unique_ptr<QSystemTrayIcon, DeleteLater> system_icon_;
};

// The PNG as an icon, marked as a mask so that systems that tint template images do.
Result<QIcon> decode_tray_icon(std::span<const unsigned char> png, bool as_template);

}  // namespace vellomire::shell
