#pragma once
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <chrono>
#include <memory>

#include "core/desktop/activation_token.hpp"
#include "shell/dbus_menu.hpp"
#include "shell/dbus_types.hpp"
#include "shell/qt_menu.hpp"
#include "shell/tray_timings.hpp"

class QDBusServiceWatcher;
class QTimer;

namespace vellomire::shell {

// The tray icon on a status-notifier host (the D-Bus tray of KDE, Xfce, GNOME's extensions,
// waybar and others): org.kde.StatusNotifierItem with its menu as com.canonical.dbusmenu.
//
// The item declares itself a menu (ItemIsMenu), so hosts show the exported menu, drawn in the
// panel's own style, on a left click as on a right one; the app draws no window of its own.
// Qt's own D-Bus tray icon always says it is not a menu and so gets a host's activate request on
// a left click, which can only be answered with a popup of the app's own. Some hosts ask the
// item to activate all the same and show the menu only when that fails: the item, being a
// menu, answers them with an error.
//
// Nothing here waits for the panel: the bus name and the registration with the watcher are
// asked for asynchronously. A watcher can forget the item while the app runs (a panel that
// restarts, or one that drops an item it could not read at once and says so): the item then
// registers again, after a pause and never faster than the timings allow, for as long as the
// watcher keeps forgetting it.
class StatusNotifierItem final : public QObject {
  Q_OBJECT
 public:
  // `tokens`: where activation tokens that hosts hand over go; none are kept without it.
  StatusNotifierItem(QDBusConnection bus, IconPixmapList icons, std::shared_ptr<QtMenu> menu,
                     TrayTimings timings = {}, desktop::ActivationTokenSlot* tokens = nullptr,
                     QObject* parent = nullptr);
  ~StatusNotifierItem() override;

  void set_menu(std::shared_ptr<QtMenu> menu);

  // The name hosts know the item by (a well-known name once the bus granted it).
  [[nodiscard]] const QString& service() const { return service_; }
  [[nodiscard]] const IconPixmapList& icons() const { return icons_; }
  [[nodiscard]] DBusMenu& menu() { return *menu_; }
  // Registered with a watcher that acknowledged it.
  [[nodiscard]] bool registered() const { return registered_; }

  [[nodiscard]] QDBusConnection& bus() { return bus_; }
  // Always: the item is its menu.
  [[nodiscard]] bool is_menu() const { return true; }

  // What hosts ask of the item.
  void context_menu(int x, int y);
  // False when the item has nothing to do on activation (it is a menu, which the host shows).
  bool activate(int x, int y);
  void provide_activation_token(const QString& token);
  // A host read the item's properties: see announce_properties.
  void note_properties_read();

  // What hosts know the item by: the application's name.
  [[nodiscard]] static QString id();

  static const QString kItemPath;
  static const QString kMenuPath;

 Q_SIGNALS:
  void registered_with_watcher();
  // A registration after a loss has held: the next loss is a new one.
  void registration_held();

 private Q_SLOTS:
  void on_item_unregistered(const QString& item);
  void on_name_lost(const QString& name, const QDBusMessage& message);

 private:
  void request_name();
  void register_with_watcher();
  // The watcher no longer shows the item.
  void note_loss();
  // A registration after the pause, and no sooner than the spacing allows.
  void register_again();
  void on_retry_due();
  // Says the properties a host needs to show the item (its Id and Menu) once more, in the
  // standard change signal. GNOME's AppIndicator extension reads them again when it learns who
  // owns the item's name; when that news comes after its first reading, it forgets them, fails
  // to read them again and keeps an icon that never shows, with no word to the item. The
  // signal puts them back in its copy. A few per registration: a host that reads them again
  // on hearing it cannot make a loop of it.
  void announce_properties();
  // Whether `item`, as a watcher names items, is this one.
  [[nodiscard]] bool names_this_item(const QString& item) const;

  QDBusConnection bus_;
  IconPixmapList icons_;
  DBusMenu* menu_;
  TrayTimings timings_;
  desktop::ActivationTokenSlot* tokens_;
  QString service_;
  QDBusServiceWatcher* watcher_ = nullptr;
  QTimer* retry_ = nullptr;
  QTimer* held_ = nullptr;
  std::chrono::steady_clock::time_point last_registration_{};
  bool objects_exported_ = false;
  bool named_ = false;
  // The name question has been answered: the item has a name to register under.
  bool name_settled_ = false;
  bool registered_ = false;
  // Registrations sent and not answered yet.
  unsigned registrations_under_way_ = 0;
  // Between a loss and a registration that held; a loss within it was already logged.
  bool losing_ = false;
  // Counts losses, so that a registration that a loss overtook is not taken for a success.
  unsigned losses_ = 0;
  // Announcements still allowed since the last registration, and whether one is on its way.
  unsigned announcements_left_ = 0;
  bool announcement_due_ = false;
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
  void Activate(int x, int y, const QDBusMessage& message);
  void SecondaryActivate(int x, int y);
  void Scroll(int delta, const QString& orientation);
  void ProvideXdgActivationToken(const QString& token);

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
