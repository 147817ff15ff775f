/*
 * Adapts desktop::Shell onto Qt by forwarding. Main-thread work goes to the MainThreadDispatcher,
 * all menu and tray calls go to the QtTray, and exit and restart queue a quit of the Qt event
 * loop. The dispatcher and the tray are held by reference, so both must outlive the shell.
 */
#pragma once
#include <atomic>

#include "core/desktop/shell.hpp"
#include "shell/main_thread.hpp"
#include "shell/qt_tray.hpp"

namespace vellomire::shell {

// desktop::Shell over Qt: dispatch to the main thread, exit and restart requests, and the tray.
class QtShell final : public desktop::Shell {
 public:
  QtShell(MainThreadDispatcher& dispatcher, QtTray& tray) : dispatcher_(dispatcher), tray_(tray) {}

  // Returns what the dispatcher's post reports, so a failure to queue reaches the caller.
  Result<> run_on_main_thread(std::function<void()> fn) override { return dispatcher_.post(std::move(fn)); }
  void request_exit(int code) override;
  void request_restart() override;

  Result<std::shared_ptr<desktop::MenuItem>> make_item(std::string id, std::string label) override {
    return tray_.make_item(std::move(id), std::move(label));
  }
  Result<std::shared_ptr<desktop::CheckMenuItem>> make_check_item(std::string id, std::string label,
                                                                  bool checked) override {
    return tray_.make_check_item(std::move(id), std::move(label), checked);
  }
  Result<std::shared_ptr<desktop::Menu>> make_menu(
      std::vector<std::shared_ptr<desktop::MenuItem>> items) override {
    return tray_.make_menu(std::move(items));
  }
  Result<> create_tray_icon(desktop::TrayIconOptions options) override {
    return tray_.create_tray_icon(std::move(options));
  }
  std::shared_ptr<desktop::TrayIcon> tray_icon(std::string_view id) override { return tray_.tray_icon(id); }

  [[nodiscard]] bool restart_requested() const { return restart_requested_.load(); }

 private:
  MainThreadDispatcher& dispatcher_;
  QtTray& tray_;
  // Atomic because request_restart, like request_exit, may run on a worker thread while the main
  // thread reads the flag.
  std::atomic<bool> restart_requested_{false};
};

}  // namespace vellomire::shell
