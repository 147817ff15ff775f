#include "shell/sni_item.hpp"

#include <unistd.h>

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QMenu>

namespace vellomire::shell {
namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kWatcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");

// RequestName's flag and the two answers that mean the name is ours.
constexpr uint kDoNotQueue = 4;
constexpr uint kPrimaryOwner = 1;
constexpr uint kAlreadyOwner = 4;

// Items of one process are told apart by a number after the process id.
int next_item_number() {
  static int number = 0;
  return ++number;
}

}  // namespace

const QString StatusNotifierItem::kItemPath = QStringLiteral("/StatusNotifierItem");
const QString StatusNotifierItem::kMenuPath = QStringLiteral("/MenuBar");

StatusNotifierItem::StatusNotifierItem(QDBusConnection bus, IconPixmapList icons,
                                       std::shared_ptr<QtMenu> menu, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), icons_(std::move(icons)) {
  register_dbus_types();
  menu_ = new DBusMenu(std::move(menu), this);
  new StatusNotifierItemAdaptor(this);
  service_ =
      QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(::getpid()).arg(next_item_number());
  if (!bus_.isConnected()) return;
  // Exporting objects is local to this connection; nothing is sent yet.
  objects_exported_ = bus_.registerObject(kItemPath, this, QDBusConnection::ExportAdaptors) &&
                      bus_.registerObject(kMenuPath, menu_, QDBusConnection::ExportAdaptors);
  if (!objects_exported_) return;
  // A panel that starts (or restarts) later learns of the item when its watcher appears.
  watcher_ = new QDBusServiceWatcher(kWatcherService, bus_,
                                     QDBusServiceWatcher::WatchForRegistration, this);
  connect(watcher_, &QDBusServiceWatcher::serviceRegistered, this,
          [this] { register_with_watcher(); });
  request_name();
}

StatusNotifierItem::~StatusNotifierItem() {
  if (!objects_exported_) return;
  bus_.unregisterObject(kItemPath);
  bus_.unregisterObject(kMenuPath);
  // The name goes with the connection at exit; giving it back now is a message, not a wait.
  if (named_) {
    auto release = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ReleaseName"));
    release << service_;
    bus_.call(release, QDBus::NoBlock);
  }
}

void StatusNotifierItem::set_menu(std::shared_ptr<QtMenu> menu) {
  menu_->set_menu(std::move(menu));
}

void StatusNotifierItem::request_name() {
  auto call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("RequestName"));
  call << service_ << kDoNotQueue;
  auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
    done->deleteLater();
    const QDBusPendingReply<uint> reply = *done;
    named_ = !reply.isError() && (reply.value() == kPrimaryOwner || reply.value() == kAlreadyOwner);
    // Without the name, the connection's own name serves; watchers take either.
    if (!named_) service_ = bus_.baseService();
    register_with_watcher();
  });
}

void StatusNotifierItem::register_with_watcher() {
  if (service_.isEmpty()) return;
  auto call = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kWatcherInterface,
                                             QStringLiteral("RegisterStatusNotifierItem"));
  call << service_;
  auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
    done->deleteLater();
    // No watcher yet, or one that failed: the next watcher to appear is asked again.
    if (done->isError()) return;
    registered_ = true;
    Q_EMIT registered_with_watcher();
  });
}

void StatusNotifierItem::context_menu(int x, int y) {
  // Hosts that draw exported menus never ask; this is for those that do not.
  if (menu_->menu()) menu_->menu()->menu()->popup(QPoint(x, y));
}

void StatusNotifierItem::activate(int /*x*/, int /*y*/) {
  // A host that sends this despite ItemIsMenu gets asked to open the exported menu: no window
  // of the app's own, which a Wayland panel might not even show.
  menu_->request_activation(0);
}

// ------------------------------------------------------------------------- the D-Bus face

StatusNotifierItemAdaptor::StatusNotifierItemAdaptor(StatusNotifierItem* item)
    : QDBusAbstractAdaptor(item), item_(item) {}

QString StatusNotifierItemAdaptor::id() const {
  return QCoreApplication::applicationName();
}

void StatusNotifierItemAdaptor::ContextMenu(int x, int y) {
  item_->context_menu(x, y);
}

void StatusNotifierItemAdaptor::Activate(int x, int y) {
  item_->activate(x, y);
}

void StatusNotifierItemAdaptor::SecondaryActivate(int /*x*/, int /*y*/) {}

void StatusNotifierItemAdaptor::Scroll(int /*delta*/, const QString& /*orientation*/) {}

}  // namespace vellomire::shell
