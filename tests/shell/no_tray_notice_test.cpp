// The notification that tells the user where the page is when no tray shows the icon, against a
// notification server of this process on a private session bus.
#include "shell/no_tray_notice.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QVariantMap>

#include "qt_test_app.hpp"
#include "support/recording_log.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// The well-known bus name, object path and interface of the notification service. The fake server
// registers under these, and the forged signals below use the same path and interface, so only the
// sender tells them apart.
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

// A desktop's notification server: remembers what it was asked to show.
class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  struct Shown {
    QString app_name, icon, summary, body;
    QStringList actions;
    QVariantMap hints;
    int timeout;
  };
  // Grows by one for each Notify call and is never cleared, so its size counts every notification
  // shown during a test.
  std::vector<Shown> shown;

 public Q_SLOTS:
  // Records each call and returns 40 plus the number of calls so far, so the first notification
  // gets id 41 and a second would get 42. replaces_id is ignored.
  uint Notify(const QString& app_name, uint /*replaces_id*/, const QString& icon,
              const QString& summary, const QString& body, const QStringList& actions,
              const QVariantMap& hints, int timeout) {
    shown.push_back({app_name, icon, summary, body, actions, hints, timeout});
    return 40 + static_cast<uint>(shown.size());
  }

 Q_SIGNALS:
  // The fake never emits these by itself; tests emit them to act as a server does when the user
  // picks an action.
  void ActionInvoked(uint id, const QString& action);
  void ActivationToken(uint id, const QString& token);
};

// A session bus that starts no services of its own: a name nobody owns is answered at once as
// unknown, whatever notification servers this machine could start.
constexpr std::string_view kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Each test gets its own dbus-daemon, started from a config in a temporary folder, with three
// connections to it: the app's (used by the notice), the server's (which may own the notification
// name) and an unrelated one for forged signals.
class NoTrayNoticeOnABus : public testing::Test {
 protected:
  void SetUp() override {
    write_file(folder_ / "bus.conf", kBusConfig);
    bus_daemon_ = std::make_unique<Subprocess>(
        std::vector<std::string>{"/usr/bin/dbus-daemon",
                                 "--config-file=" + (folder_ / "bus.conf").string(), "--nofork",
                                 "--print-address"},
        EnvChanges{});
    // dbus-daemon prints its address as one line once it listens, so waiting for the newline means
    // the whole address is read before any connection is made.
    ASSERT_TRUE(bus_daemon_->wait_for_stdout("\n", 30s)) << bus_daemon_->err();
    const QString address = QString::fromStdString(bus_daemon_->out()).trimmed();
    // Connection names must be unique within the process. The counter gives each test fresh names,
    // such as "app1", "server1" and "other1", then "app2" and so on in the next test.
    static int round = 0;
    const QString suffix = QString::number(++round);
    for (auto [bus, name] : {std::pair{&app_bus_, "app"}, std::pair{&server_bus_, "server"},
                             std::pair{&other_bus_, "other"}}) {
      *bus = std::make_unique<QDBusConnection>(
          QDBusConnection::connectToBus(address, QLatin1String(name) + suffix));
      ASSERT_TRUE((*bus)->isConnected());
    }
  }

  // The name is read before reset() destroys the QDBusConnection object; disconnectFromBus then
  // closes the named connection itself.
  void TearDown() override {
    for (auto* bus : {&app_bus_, &server_bus_, &other_bus_}) {
      const QString name = (*bus)->name();
      bus->reset();
      QDBusConnection::disconnectFromBus(name);
    }
  }

  // Exports the fake and then takes the well-known name. Without this call the name has no owner,
  // and with the bus config above a call to it fails at once as an unknown service.
  void start_server() {
    ASSERT_TRUE(server_bus_->registerObject(
        kPath, &server_, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
    ASSERT_TRUE(server_bus_->registerService(kService));
  }

  // tray_missing reads the fixture flag when it is called, so a test can change the flag before
  // start. open_page counts openings in opened_, and tokens receives the activation token.
  std::unique_ptr<shell::NoTrayNotice> make_notice() {
    return std::make_unique<shell::NoTrayNotice>(
        *app_bus_,
        shell::NoTrayNotice::Parts{.tray_missing = [this] { return tray_missing_; },
                                   .page_address = [] { return "http://127.0.0.1:8031"; },
                                   .open_page = [this] { ++opened_; },
                                   .app_name = "Vellomire",
                                   .desktop_entry = "com.vellomire.desktop",
                                   .icon_path = "/opt/v/icons/128x128.png",
                                   .tokens = &tokens_});
  }

  // Once the app's connection has answered a call sent after them, signals sent before it from
  // that connection have reached the app's objects.
  void round_trip_from(QDBusConnection& bus) {
    // Any answer finishes the watcher, an error reply included; only its arrival matters.
    QDBusPendingCallWatcher pending(bus.asyncCall(QDBusMessage::createMethodCall(
        app_bus_->baseService(), QStringLiteral("/nothing"),
        QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"))));
    ASSERT_TRUE(process_events_until([&] { return pending.isFinished(); }));
    // One more pass of the loop delivers whatever the reply's arrival queued before the caller
    // checks.
    QCoreApplication::processEvents();
  }

  TempDir folder_;
  std::unique_ptr<Subprocess> bus_daemon_;
  std::unique_ptr<QDBusConnection> app_bus_, server_bus_, other_bus_;
  FakeNotifications server_;
  // Starts true, so the notice sees no tray; a test sets it false to model a tray that appeared
  // before the delay ran out.
  bool tray_missing_ = true;
  int opened_ = 0;
  // Filled by the notice with the activation token. take() empties it, so a second take returns
  // nullopt.
  desktop::ActivationTokenSlot tokens_;
  RecordingLog log_;
};

TEST_F(NoTrayNoticeOnABus, WithoutATrayOneNotificationTellsWhereThePageIsAndOpensIt) {
  start_server();
  auto notice = make_notice();
  std::vector<bool> looked, answered;
  QObject::connect(notice.get(), &shell::NoTrayNotice::looked,
                   [&](bool sent) { looked.push_back(sent); });
  QObject::connect(notice.get(), &shell::NoTrayNotice::answered,
                   [&](bool shown) { answered.push_back(shown); });
  // Started twice, yet looked and answered each fire once and the server gets one Notify: a second
  // start adds nothing.
  notice->start(10ms);
  notice->start(10ms);
  ASSERT_TRUE(process_events_until([&] { return !answered.empty(); }));
  EXPECT_EQ(looked, std::vector<bool>{true});
  EXPECT_EQ(answered, std::vector<bool>{true});
  ASSERT_EQ(server_.shown.size(), 1u);
  const auto& shown = server_.shown[0];
  EXPECT_EQ(shown.app_name, "Vellomire");
  EXPECT_EQ(shown.summary, "Vellomire is running");
  EXPECT_THAT(shown.body.toStdString(), HasSubstr("http://127.0.0.1:8031"));
  EXPECT_THAT(shown.body.toStdString(), HasSubstr("no tray icons"));
  EXPECT_THAT(shown.body.toStdString(), HasSubstr("AppIndicator"));
  // Actions come as pairs of key and label: "default" (a click on the notification body) and
  // "open" both carry the label "Open".
  EXPECT_EQ(shown.actions, (QStringList{"default", "Open", "open", "Open"}));
  EXPECT_EQ(shown.hints.value("desktop-entry").toString(), "com.vellomire.desktop");
  EXPECT_EQ(shown.icon, "/opt/v/icons/128x128.png");
  // Under the notification spec, -1 leaves the expiry to the server.
  EXPECT_EQ(shown.timeout, -1);
  // 41 is the fake's first id: 40 plus one call.
  ASSERT_EQ(notice->notification_id(), 41u);
  EXPECT_EQ(log_.count("No tray shows the icon; a desktop notification tells where the page is"),
            1u);

  // What the server does when the user picks "Open": a token for the browser first.
  Q_EMIT server_.ActivationToken(41, QStringLiteral("token-1"));
  Q_EMIT server_.ActionInvoked(41, QStringLiteral("open"));
  ASSERT_TRUE(process_events_until([&] { return opened_ == 1; }));
  EXPECT_EQ(tokens_.take(), "token-1");
  // A click on the notification itself does the same.
  Q_EMIT server_.ActionInvoked(41, QStringLiteral("default"));
  ASSERT_TRUE(process_events_until([&] { return opened_ == 2; }));

  // Other notifications' actions, actions it does not offer, and other senders do nothing.
  Q_EMIT server_.ActionInvoked(42, QStringLiteral("open"));
  Q_EMIT server_.ActionInvoked(41, QStringLiteral("dismiss"));
  round_trip_from(*server_bus_);
  for (const char* signal : {"ActionInvoked", "ActivationToken"}) {
    auto forged = QDBusMessage::createSignal(kPath, kInterface, QLatin1String(signal));
    // Right path, interface and arguments, but sent from a connection that does not own the
    // notification name.
    forged << 41u << QStringLiteral("open");
    ASSERT_TRUE(other_bus_->send(forged));
  }
  round_trip_from(*other_bus_);
  // Still two openings and no token kept: stray ids, unknown actions and forged senders all
  // changed nothing.
  EXPECT_EQ(opened_, 2);
  EXPECT_EQ(tokens_.take(), std::nullopt);
  EXPECT_EQ(server_.shown.size(), 1u);
}

TEST_F(NoTrayNoticeOnABus, NothingWhenATrayAppearedMeanwhile) {
  start_server();
  // Set before start, so the check made after the delay finds a tray.
  tray_missing_ = false;
  auto notice = make_notice();
  std::optional<bool> looked;
  QObject::connect(notice.get(), &shell::NoTrayNotice::looked, [&](bool sent) { looked = sent; });
  notice->start(10ms);
  ASSERT_TRUE(process_events_until([&] { return looked.has_value(); }));
  EXPECT_FALSE(*looked);
  // A round trip from the app's own connection, so any Notify it had sent would have reached the
  // server before the check.
  round_trip_from(*app_bus_);
  EXPECT_TRUE(server_.shown.empty());
}

// No start_server here: the name has no owner, so Notify fails straight away with ServiceUnknown.
TEST_F(NoTrayNoticeOnABus, NoNotificationServerIsAWarningAndNothingMore) {
  auto notice = make_notice();
  std::optional<bool> answered;
  QObject::connect(notice.get(), &shell::NoTrayNotice::answered,
                   [&](bool shown) { answered = shown; });
  notice->start(10ms);
  ASSERT_TRUE(process_events_until([&] { return answered.has_value(); }));
  EXPECT_FALSE(*answered);
  EXPECT_EQ(notice->notification_id(), std::nullopt);
  const auto records = log_.records();
  // Exactly one record: the failure is logged as a warning and nothing else is logged.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_THAT(records[0].message,
              testing::StartsWith("Failed to show the desktop notification: "
                                  "\"org.freedesktop.DBus.Error.ServiceUnknown: "));
}

}  // namespace
}  // namespace vellomire::test

#include "no_tray_notice_test.moc"
