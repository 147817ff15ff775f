#pragma once
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/desktop/activation_token.hpp"

class QTimer;

namespace vellomire::shell {

// Where the desktop shows no tray at all (GNOME without its AppIndicator extension), the app
// runs and nobody can see it. This tells the user once, by a desktop notification
// (org.freedesktop.Notifications), that the app is running, where its page is, and why there is
// no icon; the notification's action opens the page as the menu's "Open" does.
//
// Nothing waits: the notification is asked for asynchronously and its answer arrives on the
// event loop, or never, if the server hangs. Main thread only.
class NoTrayNotice final : public QObject {
  Q_OBJECT
 public:
  struct Parts {
    // Whether the tray icon still waits for a panel to show it.
    std::function<bool()> tray_missing;
    // The address of the page, as it is now.
    std::function<std::string()> page_address;
    // Opens the page as the menu's "Open" does.
    std::function<void()> open_page;
    // The product's name, which the notification names itself by.
    std::string app_name;
    // The launcher entry's name without ".desktop", by which servers find the app's name and
    // icon; empty for none.
    std::string desktop_entry;
    // An icon image's path; empty for none.
    std::string icon_path;
    // Where the token a server hands over with the action goes; none are kept without it.
    desktop::ActivationTokenSlot* tokens = nullptr;
  };

  NoTrayNotice(QDBusConnection bus, Parts parts, QObject* parent = nullptr);
  ~NoTrayNotice() override;

  // After `after`, sends the notification if the tray is still missing then. Once: a later call
  // does nothing.
  void start(std::chrono::milliseconds after);

  // The server's number for the notification, once it answered.
  [[nodiscard]] std::optional<uint> notification_id() const { return id_; }

  // The summary and body of the notification for the page at `address`.
  static QString summary(const std::string& app_name);
  static QString body(const std::string& app_name, const std::string& address);

 Q_SIGNALS:
  // The look after the pause: whether the notification was asked for.
  void looked(bool sent);
  // The server answered: shown under `id`, or it failed.
  void answered(bool shown);

 private Q_SLOTS:
  void on_action_invoked(uint id, const QString& action, const QDBusMessage& message);
  void on_activation_token(uint id, const QString& token, const QDBusMessage& message);

 private:
  void look();
  void send();
  [[nodiscard]] bool from_our_server(uint id, const QDBusMessage& message) const;

  QDBusConnection bus_;
  Parts parts_;
  QTimer* timer_ = nullptr;
  bool started_ = false;
  bool subscribed_ = false;
  std::optional<uint> id_;
  // The unique name of the server that showed it: only its signals count.
  QString server_;
};

}  // namespace vellomire::shell
