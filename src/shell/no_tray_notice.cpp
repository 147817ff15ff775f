/*
 * Shows one desktop notification telling where the page is when, after a delay, no tray is there
 * to show the icon. start arms a single-shot timer once, and look then asks tray_missing. If the
 * bus is connected, send subscribes to the server's signals and calls Notify without waiting. The
 * reply gives the notification id and the server's name, and only signals that match both are
 * acted on. looked and answered report each stage to the owner.
 */
#include "shell/no_tray_notice.hpp"

#include <QDBusError>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QTimer>
#include <QVariantMap>

#include "core/logging/log.hpp"
#include "core/text/text.hpp"

namespace vellomire::shell {
namespace {

const QString kNotificationsService = QStringLiteral("org.freedesktop.Notifications");
const QString kNotificationsPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kNotificationsInterface = QStringLiteral("org.freedesktop.Notifications");

// The action a click on the notification itself invokes, and the button beside it.
const QString kDefaultAction = QStringLiteral("default");
const QString kOpenAction = QStringLiteral("open");

// The server decides how long it shows the notification.
constexpr int kServerDefaultTimeout = -1;

}  // namespace

NoTrayNotice::NoTrayNotice(QDBusConnection bus, Parts parts, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), parts_(std::move(parts)) {
  // Parented to this object, so the timer is deleted with it.
  timer_ = new QTimer(this);
  timer_->setSingleShot(true);
  connect(timer_, &QTimer::timeout, this, &NoTrayNotice::look);
}

NoTrayNotice::~NoTrayNotice() {
  // Unsubscribes only when send subscribed, with the same match arguments as the connect calls.
  if (!subscribed_) return;
  bus_.disconnect(QString(), kNotificationsPath, kNotificationsInterface,
                  QStringLiteral("ActionInvoked"), this,
                  SLOT(on_action_invoked(uint, QString, QDBusMessage)));
  bus_.disconnect(QString(), kNotificationsPath, kNotificationsInterface,
                  QStringLiteral("ActivationToken"), this,
                  SLOT(on_activation_token(uint, QString, QDBusMessage)));
}

void NoTrayNotice::start(std::chrono::milliseconds after) {
  // A second start is ignored, even while the first timer is still pending.
  if (started_) return;
  started_ = true;
  timer_->start(after);
}

QString NoTrayNotice::summary(const std::string& app_name) {
  return QStringLiteral("%1 is running").arg(QString::fromStdString(app_name));
}

QString NoTrayNotice::body(const std::string& app_name, const std::string& address) {
  return QStringLiteral(
             "Its page is at %1. This desktop shows no tray icons, so %2 has no icon to click "
             "(on GNOME, the AppIndicator extension shows them).")
      .arg(QString::fromStdString(address), QString::fromStdString(app_name));
}

void NoTrayNotice::look() {
  // Without a tray_missing callback a tray counts as present, and nothing is sent.
  const bool missing = parts_.tray_missing && parts_.tray_missing();
  if (missing && bus_.isConnected()) {
    send();
    Q_EMIT looked(true);
    return;
  }
  Q_EMIT looked(false);
}

void NoTrayNotice::send() {
  // From any sender, checked in the slots: naming the server here would make the connection ask
  // the bus for its owner and wait for the answer.
  subscribed_ = bus_.connect(QString(), kNotificationsPath, kNotificationsInterface,
                             QStringLiteral("ActionInvoked"), this,
                             SLOT(on_action_invoked(uint, QString, QDBusMessage)));
  bus_.connect(QString(), kNotificationsPath, kNotificationsInterface,
               QStringLiteral("ActivationToken"), this,
               SLOT(on_activation_token(uint, QString, QDBusMessage)));

  const std::string address = parts_.page_address ? parts_.page_address() : std::string();
  QVariantMap hints;
  if (!parts_.desktop_entry.empty())
    hints.insert(QStringLiteral("desktop-entry"), QString::fromStdString(parts_.desktop_entry));
  auto call = QDBusMessage::createMethodCall(kNotificationsService, kNotificationsPath,
                                             kNotificationsInterface, QStringLiteral("Notify"));
  // The Notify arguments in order are app name, replaces-id 0 for a new notification, icon,
  // summary, body, actions as key and label pairs, hints and timeout.
  call << QString::fromStdString(parts_.app_name) << uint(0)
       << QString::fromStdString(parts_.icon_path) << summary(parts_.app_name)
       << body(parts_.app_name, address)
       << QStringList{kDefaultAction, QStringLiteral("Open"), kOpenAction, QStringLiteral("Open")}
       << hints << kServerDefaultTimeout;
  auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  // The reply arrives later on the event loop, so send returns before the server has answered.
  connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
    done->deleteLater();
    const QDBusPendingReply<uint> reply = *done;
    if (reply.isError()) {
      const QDBusError error = reply.error();
      log::warn(log::kDefaultTarget, "Failed to show the desktop notification: {}",
                text::quoted_bounded(
                    (error.name() + QStringLiteral(": ") + error.message()).toStdString()));
      Q_EMIT answered(false);
      return;
    }
    id_ = reply.value();
    // The reply's sender is the server's bus name, which later signals are matched against.
    server_ = done->reply().service();
    log::info(log::kDefaultTarget,
              "No tray shows the icon; a desktop notification tells where the page is");
    Q_EMIT answered(true);
  });
}

bool NoTrayNotice::from_our_server(uint id, const QDBusMessage& message) const {
  // Until the reply has come, id_ is empty and every signal is ignored. A signal about another
  // notification fails the id check, and one from another sender fails the name check.
  return id_ && *id_ == id && !server_.isEmpty() && message.service() == server_;
}

void NoTrayNotice::on_action_invoked(uint id, const QString& action, const QDBusMessage& message) {
  if (!from_our_server(id, message)) return;
  // A click on the body and the Open button both open the page; any other action key does nothing.
  if (action != kDefaultAction && action != kOpenAction) return;
  if (parts_.open_page) parts_.open_page();
}

void NoTrayNotice::on_activation_token(uint id, const QString& token, const QDBusMessage& message) {
  if (!from_our_server(id, message)) return;
  // Without a tokens provider the token is dropped.
  if (parts_.tokens) parts_.tokens->provide(token.toStdString());
}

}  // namespace vellomire::shell
