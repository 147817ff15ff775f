#pragma once
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/desktop/shell.hpp"

namespace vellomire {

// The desktop shell of a run without a display, with no toolkit: the main thread runs a plain
// io_context. SIGINT, SIGTERM and SIGHUP end it as an exit request with code 0 would, the same
// way the tray's loop ends on them. Menus and the tray icon are kept (so lookups and rebuilds
// work as with a tray) but nothing shows them.
class HeadlessShell final : public desktop::Shell {
 public:
  HeadlessShell();
  ~HeadlessShell() override;
  HeadlessShell(const HeadlessShell&) = delete;
  HeadlessShell& operator=(const HeadlessShell&) = delete;

  // The main thread's loop, for what else waits on it (the instance socket).
  boost::asio::io_context& context() { return context_; }

  // Runs the loop on the calling thread, the main one: `on_start` first, then whatever is handed
  // over, until an exit is requested or an exit signal arrives. Returns the exit code. The exit
  // signals stay caught (and are then ignored) until the shell is destroyed, so a second one
  // does not cut the exit path short.
  int run(const std::function<void()>& on_start);

  Result<> run_on_main_thread(std::function<void()> fn) override;
  void request_exit(int code) override;
  void request_restart() override;

  Result<std::shared_ptr<desktop::MenuItem>> make_item(std::string id, std::string label) override;
  Result<std::shared_ptr<desktop::CheckMenuItem>> make_check_item(std::string id, std::string label,
                                                                  bool checked) override;
  Result<std::shared_ptr<desktop::Menu>> make_menu(
      std::vector<std::shared_ptr<desktop::MenuItem>> items) override;
  Result<> create_tray_icon(desktop::TrayIconOptions options) override;
  std::shared_ptr<desktop::TrayIcon> tray_icon(std::string_view id) override;

  [[nodiscard]] bool restart_requested() const { return restart_requested_.load(); }

 private:
  // On the main thread: the first exit ends the loop with its code; later ones change nothing.
  void end(int code);

  boost::asio::io_context context_{1};
  boost::asio::signal_set exit_signals_;
  std::mutex mutex_;
  bool running_ = false;
  std::optional<int> exit_code_;
  std::atomic<bool> restart_requested_{false};
  std::map<std::string, std::shared_ptr<desktop::TrayIcon>, std::less<>> icons_;
};

}  // namespace vellomire
