#include "shell/sni_item.hpp"

#include <unistd.h>

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QMenu>
#include <QTimer>
#include <algorithm>

#include "core/logging/log.hpp"

namespace vellomire::shell {
namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kWatcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kBusService = QStringLiteral("org.freedesktop.DBus");
const QString kBusPath = QStringLiteral("/org/freedesktop/DBus");
const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// Announcements of the item's properties per registration.
constexpr unsigned kAnnouncementsPerRegistration = 3;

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
                                       std::shared_ptr<QtMenu> menu, TrayTimings timings,
                                       desktop::ActivationTokenSlot* tokens, QObject* parent)
    : QObject(parent),
      bus_(std::move(bus)),
      icons_(std::move(icons)),
      timings_(timings),
      tokens_(tokens) {
  register_dbus_types();
  menu_ = new DBusMenu(std::move(menu), this);
  new StatusNotifierItemAdaptor(this);
  service_ =
      QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(::getpid()).arg(next_item_number());
  retry_ = new QTimer(this);
  retry_->setSingleShot(true);
  retry_->setTimerType(Qt::PreciseTimer);
  connect(retry_, &QTimer::timeout, this, &StatusNotifierItem::on_retry_due);
  held_ = new QTimer(this);
  held_->setSingleShot(true);
  connect(held_, &QTimer::timeout, this, [this] {
    losing_ = false;
    Q_EMIT registration_held();
  });
  if (!bus_.isConnected()) return;
  // Exporting objects is local to this connection; nothing is sent yet.
  objects_exported_ = bus_.registerObject(kItemPath, this, QDBusConnection::ExportAdaptors) &&
                      bus_.registerObject(kMenuPath, menu_, QDBusConnection::ExportAdaptors);
  if (!objects_exported_) return;
  // A panel that starts (or restarts) later learns of the item when its watcher appears; one
  // that goes takes the item with it.
  watcher_ = new QDBusServiceWatcher(kWatcherService, bus_,
                                     QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this](const QString&, const QString& old_owner, const QString& new_owner) {
            if (!old_owner.isEmpty() && (registered_ || registrations_under_way_ > 0)) note_loss();
            if (!new_owner.isEmpty()) register_again();
          });
  // From any sender: naming the watcher here would make the connection ask the bus for its owner
  // and wait for the answer. The item's own name in the signal is what counts.
  bus_.connect(QString(), kWatcherPath, kWatcherInterface,
               QStringLiteral("StatusNotifierItemUnregistered"), this,
               SLOT(on_item_unregistered(QString)));
  bus_.connect(QString(), kBusPath, kBusService, QStringLiteral("NameLost"), this,
               SLOT(on_name_lost(QString, QDBusMessage)));
  request_name();
}

StatusNotifierItem::~StatusNotifierItem() {
  if (!objects_exported_) return;
  bus_.unregisterObject(kItemPath);
  bus_.unregisterObject(kMenuPath);
  // The name goes with the connection at exit; giving it back now is a message, not a wait.
  if (named_) {
    auto release = QDBusMessage::createMethodCall(kBusService, kBusPath, kBusService,
                                                  QStringLiteral("ReleaseName"));
    release << service_;
    bus_.call(release, QDBus::NoBlock);
  }
}

void StatusNotifierItem::set_menu(std::shared_ptr<QtMenu> menu) {
  menu_->set_menu(std::move(menu));
}

void StatusNotifierItem::request_name() {
  auto call = QDBusMessage::createMethodCall(kBusService, kBusPath, kBusService,
                                             QStringLiteral("RequestName"));
  call << service_ << kDoNotQueue;
  auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
    done->deleteLater();
    const QDBusPendingReply<uint> reply = *done;
    named_ = !reply.isError() && (reply.value() == kPrimaryOwner || reply.value() == kAlreadyOwner);
    // Without the name, the connection's own name serves; watchers take either.
    if (!named_) service_ = bus_.baseService();
    name_settled_ = true;
    register_with_watcher();
  });
}

void StatusNotifierItem::register_with_watcher() {
  if (service_.isEmpty()) return;
  last_registration_ = std::chrono::steady_clock::now();
  ++registrations_under_way_;
  announcements_left_ = kAnnouncementsPerRegistration;
  auto call = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kWatcherInterface,
                                             QStringLiteral("RegisterStatusNotifierItem"));
  call << service_;
  auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(pending, &QDBusPendingCallWatcher::finished, this,
          [this, losses = losses_](QDBusPendingCallWatcher* done) {
            done->deleteLater();
            --registrations_under_way_;
            // No watcher yet, or one that failed: the next watcher to appear is asked again.
            if (done->isError()) return;
            // Forgotten again while this was under way: the next registration is due already.
            if (losses != losses_) return;
            registered_ = true;
            if (losing_) held_->start(timings_.registration_held_after);
            Q_EMIT registered_with_watcher();
          });
}

bool StatusNotifierItem::names_this_item(const QString& item) const {
  // Watchers name an item by the service it registered, some with its object path after it.
  for (const QString& name : {service_, bus_.baseService()}) {
    if (name.isEmpty()) continue;
    if (item == name || item == name + kItemPath) return true;
  }
  return false;
}

void StatusNotifierItem::on_item_unregistered(const QString& item) {
  if (!name_settled_ || !names_this_item(item)) return;
  // An item whose name went elsewhere is no longer this one to register.
  if (named_ || service_ == bus_.baseService()) {
    note_loss();
    register_again();
  }
}

void StatusNotifierItem::on_name_lost(const QString& name, const QDBusMessage& message) {
  if (message.service() != kBusService || name != service_) return;
  named_ = false;
  registered_ = false;
  retry_->stop();
}

void StatusNotifierItem::note_loss() {
  ++losses_;
  registered_ = false;
  held_->stop();
  if (losing_) return;
  losing_ = true;
  log::info(log::kDefaultTarget, "The panel dropped the tray icon; registering it again");
}

void StatusNotifierItem::register_again() {
  // Before the name is settled, its answer registers the item anyway.
  if (!name_settled_ || retry_->isActive()) return;
  const auto now = std::chrono::steady_clock::now();
  const auto allowed = last_registration_ + timings_.registration_spacing;
  const auto wait = std::max<std::chrono::steady_clock::duration>(
      timings_.register_again_after, allowed > now ? allowed - now : 0ns);
  retry_->start(std::chrono::ceil<std::chrono::milliseconds>(wait));
}

void StatusNotifierItem::on_retry_due() {
  // A timer may fire a little early; the spacing holds all the same.
  const auto now = std::chrono::steady_clock::now();
  const auto allowed = last_registration_ + timings_.registration_spacing;
  if (now < allowed) {
    retry_->start(std::chrono::ceil<std::chrono::milliseconds>(allowed - now));
    return;
  }
  register_with_watcher();
}

void StatusNotifierItem::context_menu(int x, int y) {
  // Hosts that draw exported menus never ask; this is for those that do not.
  if (menu_->menu()) menu_->menu()->menu()->popup(QPoint(x, y));
}

bool StatusNotifierItem::activate(int /*x*/, int /*y*/) {
  // A host that asks despite ItemIsMenu shows the exported menu when this fails: no window of
  // the app's own, which a Wayland panel might not even show.
  return !is_menu();
}

void StatusNotifierItem::provide_activation_token(const QString& token) {
  if (tokens_) tokens_->provide(token.toStdString());
}

QString StatusNotifierItem::id() {
  return QCoreApplication::applicationName();
}

void StatusNotifierItem::note_properties_read() {
  if (announcement_due_ || announcements_left_ == 0) return;
  announcement_due_ = true;
  // After the answer that is being given now, so that the host hears it after its reading.
  QMetaObject::invokeMethod(this, &StatusNotifierItem::announce_properties, Qt::QueuedConnection);
}

void StatusNotifierItem::announce_properties() {
  announcement_due_ = false;
  if (announcements_left_ == 0 || !bus_.isConnected()) return;
  --announcements_left_;
  auto signal = QDBusMessage::createSignal(kItemPath, kPropertiesInterface,
                                           QStringLiteral("PropertiesChanged"));
  const QVariantMap changed{
      {QStringLiteral("Id"), id()},
      {QStringLiteral("Menu"), QVariant::fromValue(QDBusObjectPath(kMenuPath))}};
  signal << kItemInterface << changed << QStringList();
  bus_.send(signal);
}

// ------------------------------------------------------------------------- the D-Bus face

StatusNotifierItemAdaptor::StatusNotifierItemAdaptor(StatusNotifierItem* item)
    : QDBusAbstractAdaptor(item), item_(item) {}

QString StatusNotifierItemAdaptor::id() const {
  // Read alone, or with every other property: either way a host is (re)reading the item.
  item_->note_properties_read();
  return StatusNotifierItem::id();
}

void StatusNotifierItemAdaptor::ContextMenu(int x, int y) {
  item_->context_menu(x, y);
}

void StatusNotifierItemAdaptor::Activate(int x, int y, const QDBusMessage& message) {
  if (item_->activate(x, y)) return;
  // Any error will do: the hosts that ask take it as "show the menu instead".
  message.setDelayedReply(true);
  item_->bus().send(message.createErrorReply(
      QDBusError::NotSupported, QStringLiteral("The item is a menu: show its menu instead")));
}

void StatusNotifierItemAdaptor::SecondaryActivate(int /*x*/, int /*y*/) {}

void StatusNotifierItemAdaptor::Scroll(int /*delta*/, const QString& /*orientation*/) {}

void StatusNotifierItemAdaptor::ProvideXdgActivationToken(const QString& token) {
  item_->provide_activation_token(token);
}

}  // namespace vellomire::shell
