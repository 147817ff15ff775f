#include "shell/tray_watcher.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QTimer>

#include "shell/xembed_tray.hpp"

namespace vellomire::shell {
namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kWatcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// An XEmbed tray announces itself on the X server only; while waiting, look now and then.
constexpr int kXembedPollMs = 2000;
// A hung panel must not hold the main thread for D-Bus's default 25 s.
constexpr int kBusCallTimeoutMs = 5000;

}  // namespace

TrayWatcher::TrayWatcher(QObject* parent) : QObject(parent) {}
TrayWatcher::~TrayWatcher() = default;

bool TrayWatcher::status_notifier_host_present() {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  auto* names = bus.interface();
  if (!names || !names->isServiceRegistered(kWatcherService).value()) return false;
  // Read the property the way the toolkit will, so both agree on the answer.
  auto call = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kPropertiesInterface,
                                             QStringLiteral("Get"));
  call << kWatcherInterface << QStringLiteral("IsStatusNotifierHostRegistered");
  const auto reply = bus.call(call, QDBus::Block, kBusCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  return qvariant_cast<QDBusVariant>(reply.arguments().first()).variant().toBool();
}

bool TrayWatcher::panel_present() {
  return status_notifier_host_present() || xembed_tray_present();
}

void TrayWatcher::when_panel_exists(std::function<void()> ready) {
  if (panel_present()) {
    ready();
    return;
  }
  ready_ = std::move(ready);
  auto bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    service_watcher_ = new QDBusServiceWatcher(kWatcherService, bus,
                                               QDBusServiceWatcher::WatchForRegistration, this);
    connect(service_watcher_, &QDBusServiceWatcher::serviceRegistered, this, &TrayWatcher::check);
    // A watcher may come up before its host registers.
    subscribed_ =
        bus.connect(QString(), kWatcherPath, kWatcherInterface,
                    QStringLiteral("StatusNotifierHostRegistered"), this,
                    SLOT(on_host_registered())) &&
        bus.connect(QString(), kWatcherPath, kPropertiesInterface,
                    QStringLiteral("PropertiesChanged"), this, SLOT(on_properties_changed()));
  }
  xembed_poll_ = new QTimer(this);
  connect(xembed_poll_, &QTimer::timeout, this, &TrayWatcher::check);
  xembed_poll_->start(kXembedPollMs);
}

void TrayWatcher::on_host_registered() {
  check();
}
void TrayWatcher::on_properties_changed() {
  check();
}

void TrayWatcher::check() {
  if (!ready_ || !panel_present()) return;
  if (xembed_poll_) xembed_poll_->stop();
  if (service_watcher_) service_watcher_->setWatchedServices({});
  if (subscribed_) {
    auto bus = QDBusConnection::sessionBus();
    bus.disconnect(QString(), kWatcherPath, kWatcherInterface,
                   QStringLiteral("StatusNotifierHostRegistered"), this,
                   SLOT(on_host_registered()));
    bus.disconnect(QString(), kWatcherPath, kPropertiesInterface,
                   QStringLiteral("PropertiesChanged"), this, SLOT(on_properties_changed()));
    subscribed_ = false;
  }
  auto ready = std::move(ready_);
  ready_ = nullptr;
  ready();
}

}  // namespace vellomire::shell
