#include "shell/tray_watcher.hpp"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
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

}  // namespace

TrayWatcher::TrayWatcher(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {}

TrayWatcher::~TrayWatcher() {
  stop_listening();
}

void TrayWatcher::when_panel_exists(std::function<void(PanelKind)> ready) {
  ready_ = std::move(ready);
  if (bus_.isConnected()) {
    // Any change of the watcher's owner (a panel starting, ending or restarting) asks again.
    service_watcher_ = new QDBusServiceWatcher(kWatcherService, bus_,
                                               QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(service_watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this] { ask_watcher(); });
    // A watcher may come up before its host registers.
    subscribed_ =
        bus_.connect(QString(), kWatcherPath, kWatcherInterface,
                     QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(ask_watcher())) &&
        bus_.connect(QString(), kWatcherPath, kPropertiesInterface,
                     QStringLiteral("PropertiesChanged"), this, SLOT(ask_watcher()));
    ask_watcher();
  } else {
    watcher_ = Watcher::Absent;
  }
  xembed_poll_ = new QTimer(this);
  connect(xembed_poll_, &QTimer::timeout, this, &TrayWatcher::check_xembed);
  xembed_poll_->start(kXembedPollMs);
  // The first look from the loop, so that `ready` never runs inside this call.
  QTimer::singleShot(0, this, &TrayWatcher::check_xembed);
}

void TrayWatcher::ask_watcher() {
  if (!ready_) return;
  const unsigned generation = ++generation_;
  watcher_ = Watcher::Unknown;
  // Read the property the way toolkits do, so both agree on the answer. A name without an
  // owner is answered at once by the bus itself.
  auto call = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kPropertiesInterface,
                                             QStringLiteral("Get"));
  call << kWatcherInterface << QStringLiteral("IsStatusNotifierHostRegistered");
  auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(pending, &QDBusPendingCallWatcher::finished, this,
          [this, generation](QDBusPendingCallWatcher* done) { on_answer(done, generation); });
}

void TrayWatcher::on_answer(QDBusPendingCallWatcher* done, unsigned generation) {
  done->deleteLater();
  if (!ready_ || generation != generation_) return;
  const QDBusPendingReply<QDBusVariant> reply = *done;
  if (!reply.isError()) {
    watcher_ = reply.value().variant().toBool() ? Watcher::WithHost : Watcher::WithoutHost;
  } else {
    switch (reply.error().type()) {
      case QDBusError::ServiceUnknown:
        watcher_ = Watcher::Absent;
        break;
      case QDBusError::NoReply:
      case QDBusError::Timeout:
      case QDBusError::TimedOut:
        // A watcher that does not answer stays unsettled until its name changes hands.
        watcher_ = Watcher::Unknown;
        return;
      default:
        // A watcher that cannot tell offers no host.
        watcher_ = Watcher::WithoutHost;
    }
  }
  if (watcher_ == Watcher::WithHost) {
    finish(PanelKind::StatusNotifierHost);
    return;
  }
  check_xembed();
}

void TrayWatcher::check_xembed() {
  if (!ready_) return;
  if (watcher_ != Watcher::Absent && watcher_ != Watcher::WithoutHost) return;
  if (xembed_tray_present()) finish(PanelKind::SystemTray);
}

void TrayWatcher::finish(PanelKind kind) {
  stop_listening();
  auto ready = std::move(ready_);
  ready_ = nullptr;
  ready(kind);
}

void TrayWatcher::stop_listening() {
  if (xembed_poll_) xembed_poll_->stop();
  if (service_watcher_) service_watcher_->setWatchedServices({});
  if (subscribed_) {
    bus_.disconnect(QString(), kWatcherPath, kWatcherInterface,
                    QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(ask_watcher()));
    bus_.disconnect(QString(), kWatcherPath, kPropertiesInterface,
                    QStringLiteral("PropertiesChanged"), this, SLOT(ask_watcher()));
    subscribed_ = false;
  }
}

}  // namespace vellomire::shell
