#pragma once
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>
#include <memory>

#include "shell/dbus_menu.hpp"
#include "shell/dbus_types.hpp"
#include "shell/qt_menu.hpp"

class QDBusServiceWatcher;

namespace vellomire::shell {

// The tray icon on a status-notifier host (the D-Bus tray of KDE, Xfce, GNOME's extensions,
// waybar and others): org.kde.StatusNotifierItem with its menu as com.canonical.dbusmenu.
//
// The item declares itself a menu (ItemIsMenu), so hosts show the exported menu, drawn in the
// panel's own style, on a left click as on a right one; the app draws no window of its own.
// Qt's own D-Bus tray icon always says it is not a menu and so gets a host's activate request on
// a left click, which can only be answered with a popup of the app's own.
//
// Nothing here waits for the panel: the bus name and the registration with the watcher are
// asked for asynchronously, and asked again whenever a watcher (a restarted panel) appears.
class StatusNotifierItem final : public QObject {
  Q_OBJECT
 public:
  StatusNotifierItem(QDBusConnection bus, IconPixmapList icons, std::shared_ptr<QtMenu> menu,
                     QObject* parent = nullptr);
  ~StatusNotifierItem() override;

  void set_menu(std::shared_ptr<QtMenu> menu);

  // The name hosts know the item by (a well-known name once the bus granted it).
  [[nodiscard]] const QString& service() const { return service_; }
  [[nodiscard]] const IconPixmapList& icons() const { return icons_; }
  [[nodiscard]] DBusMenu& menu() { return *menu_; }
  // Registered with a watcher that acknowledged it.
  [[nodiscard]] bool registered() const { return registered_; }

  // What hosts ask of the item.
  void context_menu(int x, int y);
  void activate(int x, int y);

  static const QString kItemPath;
  static const QString kMenuPath;

 Q_SIGNALS:
  void registered_with_watcher();

 private:
  void request_name();
  void register_with_watcher();

  QDBusConnection bus_;
  IconPixmapList icons_;
  DBusMenu* menu_;
  QString service_;
  QDBusServiceWatcher* watcher_ = nullptr;
  bool objects_exported_ = false;
  bool named_ = false;
  bool registered_ = false;
};

// The D-Bus face of StatusNotifierItem; made by it as its child.
class StatusNotifierItemAdaptor final : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
  Q_PROPERTY(QString Category READ category)
  Q_PROPERTY(QString Id READ id)
  Q_PROPERTY(QString Title READ title)
  Q_PROPERTY(QString Status READ status)
  Q_PROPERTY(int WindowId READ window_id)
  Q_PROPERTY(QString IconName READ empty_text)
  Q_PROPERTY(vellomire::shell::IconPixmapList IconPixmap READ icon_pixmap)
  Q_PROPERTY(QString OverlayIconName READ empty_text)
  Q_PROPERTY(vellomire::shell::IconPixmapList OverlayIconPixmap READ no_pixmaps)
  Q_PROPERTY(QString AttentionIconName READ empty_text)
  Q_PROPERTY(vellomire::shell::IconPixmapList AttentionIconPixmap READ no_pixmaps)
  Q_PROPERTY(QString AttentionMovieName READ empty_text)
  Q_PROPERTY(vellomire::shell::ToolTip ToolTip READ tool_tip)
  Q_PROPERTY(bool ItemIsMenu READ item_is_menu)
  Q_PROPERTY(QDBusObjectPath Menu READ menu)
 public:
  explicit StatusNotifierItemAdaptor(StatusNotifierItem* item);

  [[nodiscard]] QString category() const { return QStringLiteral("ApplicationStatus"); }
  [[nodiscard]] QString id() const;
  // The icon carries no title and no tool tip.
  [[nodiscard]] QString title() const { return {}; }
  [[nodiscard]] QString status() const { return QStringLiteral("Active"); }
  [[nodiscard]] int window_id() const { return 0; }
  [[nodiscard]] QString empty_text() const { return {}; }
  [[nodiscard]] IconPixmapList icon_pixmap() const { return item_->icons(); }
  [[nodiscard]] IconPixmapList no_pixmaps() const { return {}; }
  [[nodiscard]] ToolTip tool_tip() const { return {}; }
  [[nodiscard]] bool item_is_menu() const { return true; }
  [[nodiscard]] QDBusObjectPath menu() const {
    return QDBusObjectPath(StatusNotifierItem::kMenuPath);
  }

 public Q_SLOTS:
  void ContextMenu(int x, int y);
  void Activate(int x, int y);
  void SecondaryActivate(int x, int y);
  void Scroll(int delta, const QString& orientation);

 Q_SIGNALS:
  void NewTitle();
  void NewIcon();
  void NewAttentionIcon();
  void NewOverlayIcon();
  void NewToolTip();
  void NewStatus(const QString& status);

 private:
  StatusNotifierItem* item_;
};

}  // namespace vellomire::shell
