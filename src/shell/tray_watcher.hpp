#pragma once
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

class QDBusServiceWatcher;
class QTimer;

namespace vellomire::shell {

// Whether a panel exists that can show a tray icon. Qt chooses between a StatusNotifierItem on
// D-Bus and an XEmbed icon once per process, when the first icon is made, and keeps that choice;
// an icon made before any panel exists would therefore never reach a panel started later (as at
// login, when the app may start before the panel). The watcher lets the icon wait for one.
class TrayWatcher : public QObject {
  Q_OBJECT
 public:
  explicit TrayWatcher(QObject* parent = nullptr);
  ~TrayWatcher() override;

  // A StatusNotifierWatcher with a registered host is on the session bus.
  static bool status_notifier_host_present();
  static bool panel_present();

  // Runs `ready` once, on the main thread, as soon as a panel exists: at once when one does now.
  void when_panel_exists(std::function<void()> ready);

 private Q_SLOTS:
  void check();
  void on_host_registered();
  void on_properties_changed();

 private:
  std::function<void()> ready_;
  QDBusServiceWatcher* service_watcher_ = nullptr;
  QTimer* xembed_poll_ = nullptr;
  bool subscribed_ = false;
};

}  // namespace vellomire::shell
