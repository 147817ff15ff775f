#include "shell/qt_tray_icon.hpp"

#include <QCursor>
#include <QDBusConnection>
#include <QImage>
#include <QPixmap>

#include "shell/sni_item.hpp"

namespace vellomire::shell {

Result<QIcon> decode_tray_icon(std::span<const unsigned char> png, bool as_template) {
  QImage image;
  if (png.empty() || !image.loadFromData(png.data(), static_cast<int>(png.size()), "PNG"))
    return fail("the tray icon image could not be decoded");
  QIcon icon(QPixmap::fromImage(image));
  icon.setIsMask(as_template);
  return icon;
}

QtTrayIcon::QtTrayIcon(QIcon icon, IconPixmapList pixmaps, std::shared_ptr<QtMenu> menu,
                       bool menu_on_left_click, desktop::MenuEventHandler on_menu_event,
                       TrayTimings timings, desktop::ActivationTokenSlot* tokens)
    : icon_(std::move(icon)),
      pixmaps_(std::move(pixmaps)),
      menu_(std::move(menu)),
      menu_on_left_click_(menu_on_left_click),
      on_menu_event_(std::move(on_menu_event)),
      timings_(timings),
      tokens_(tokens) {
  attach_menu();
}

QtTrayIcon::~QtTrayIcon() {
  QObject::disconnect(triggered_);
  QObject::disconnect(activated_);
  if (system_icon_) system_icon_->hide();
}

Result<> QtTrayIcon::set_menu(std::shared_ptr<desktop::Menu> menu) {
  if (auto here = on_gui_thread(); !here) return here;
  auto qt_menu = std::dynamic_pointer_cast<QtMenu>(menu);
  if (!qt_menu) return fail("the menu was not made by this shell");
  QObject::disconnect(triggered_);
  // The old menu (and the items only it held) goes once the new one is in place.
  auto previous = std::exchange(menu_, std::move(qt_menu));
  attach_menu();
  return {};
}

void QtTrayIcon::attach_menu() {
  if (!menu_) return;
  if (on_menu_event_) {
    // A copy of the handler: the connection must not refer back to this object.
    triggered_ = QObject::connect(menu_->menu(), &QMenu::triggered, menu_->menu(),
                                  [handler = on_menu_event_](QAction* action) {
                                    if (action) handler(action_item_id(*action).toStdString());
                                  });
  }
  if (system_icon_) system_icon_->setContextMenu(menu_->menu());
  if (item_) item_->set_menu(menu_);
}

void QtTrayIcon::show(PanelKind kind) {
  if (shown()) return;
  if (kind == PanelKind::StatusNotifierHost) {
    item_.reset(
        new StatusNotifierItem(QDBusConnection::sessionBus(), pixmaps_, menu_, timings_, tokens_));
    return;
  }
  system_icon_.reset(new QSystemTrayIcon(icon_));
  if (menu_) system_icon_->setContextMenu(menu_->menu());
  activated_ =
      QObject::connect(system_icon_.get(), &QSystemTrayIcon::activated, system_icon_.get(),
                       [this](QSystemTrayIcon::ActivationReason reason) { on_activated(reason); });
  system_icon_->show();
}

void QtTrayIcon::on_activated(QSystemTrayIcon::ActivationReason reason) {
#if !defined(Q_OS_MACOS)
  // macOS opens a status item's menu on any click by itself. On an XEmbed tray a left click
  // arrives as Trigger. (Status-notifier hosts get an item of our own, which is a menu.)
  if (reason == QSystemTrayIcon::Trigger && menu_on_left_click_ && menu_)
    menu_->menu()->popup(QCursor::pos());
#else
  (void)reason;
#endif
}

}  // namespace vellomire::shell
