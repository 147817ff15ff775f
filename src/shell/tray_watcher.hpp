#pragma once
#include <QDBusConnection>
#include <QObject>
#include <functional>

class QDBusServiceWatcher;
class QDBusPendingCallWatcher;
class QTimer;

namespace vellomire::shell {

// Which kind of tray a panel offers.
enum class PanelKind {
  // A StatusNotifierWatcher with a registered host on the session bus.
  StatusNotifierHost,
  // A tray that Qt's own tray icon serves: an X11 system tray (XEmbed) with no status-notifier
  // host, or the macOS menu bar.
  SystemTray,
};

// Waits for a panel that can show a tray icon. At login the app may start before the panel, and
// an icon made before any panel exists would never reach one started later.
//
// It never waits on the panel: every D-Bus question is asked asynchronously, and the answers
// arrive on the event loop. A panel may own the watcher's name and never answer; then the
// question stays open, and is asked again whenever the name changes hands. An XEmbed tray is
// only taken once the status-notifier question is settled (no watcher, or one without a host):
// Qt's own tray icon, which serves XEmbed trays, asks the same watcher and waits for its answer.
class TrayWatcher : public QObject {
  Q_OBJECT
 public:
  explicit TrayWatcher(QDBusConnection bus, QObject* parent = nullptr);
  ~TrayWatcher() override;

  // Runs `ready` once, on the main thread, as soon as a panel exists (from the event loop, also
  // when one exists now).
  void when_panel_exists(std::function<void(PanelKind)> ready);

 private Q_SLOTS:
  void ask_watcher();

 private:
  enum class Watcher { Unknown, Absent, WithoutHost, WithHost };

  void on_answer(QDBusPendingCallWatcher* done, unsigned generation);
  void check_xembed();
  void finish(PanelKind kind);
  void stop_listening();

  QDBusConnection bus_;
  std::function<void(PanelKind)> ready_;
  QDBusServiceWatcher* service_watcher_ = nullptr;
  QTimer* xembed_poll_ = nullptr;
  Watcher watcher_ = Watcher::Unknown;
  // Answers to an earlier question (from a panel that has since gone) are dropped.
  unsigned generation_ = 0;
  bool subscribed_ = false;
};

}  // namespace vellomire::shell
