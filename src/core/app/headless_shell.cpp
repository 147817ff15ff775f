/*
 * Runs a desktop shell with no toolkit: a single-threaded io_context on the main thread carries
 * set-up, handed-over work and the exit, while menu items, menus and tray icons are plain objects
 * kept only so that lookups and rebuilds behave as with a tray. `run` marks the loop as running
 * under the mutex, arms the exit signals, posts `on_start` and runs the context until `end` stops
 * it. `request_exit` and `request_restart` post `end`, so it always runs on the loop's own thread.
 * `running_` decides whether `run_on_main_thread` queues work or refuses it, before `run` and once
 * `end` has begun.
 */
#include "core/app/headless_shell.hpp"

#include <signal.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "core/desktop/plain_menu.hpp"

namespace vellomire {
namespace {

class PlainTrayIcon final : public desktop::TrayIcon {
 public:
  explicit PlainTrayIcon(std::shared_ptr<desktop::Menu> menu) : menu_(std::move(menu)) {}
  Result<> set_menu(std::shared_ptr<desktop::Menu> menu) override {
    menu_ = std::move(menu);
    return {};
  }

 private:
  std::shared_ptr<desktop::Menu> menu_;
};

}  // namespace

HeadlessShell::HeadlessShell() : exit_signals_(context_, SIGINT, SIGTERM, SIGHUP) {}

HeadlessShell::~HeadlessShell() = default;

int HeadlessShell::run(const std::function<void()>& on_start) {
  {
    std::lock_guard lock(mutex_);
    running_ = true;
  }
  // Only one wait is armed. The first signal ends the loop with code 0, and a wait that comes back
  // with an error ends nothing.
  exit_signals_.async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) end(0);
  });
  // The guard is never reset, so `context_.run()` returns only through `context_.stop()` in `end`,
  // even when nothing is queued.
  auto work = boost::asio::make_work_guard(context_);
  boost::asio::post(context_, [&on_start] { on_start(); });
  context_.run();
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  // Gives 0 when no exit code was recorded.
  return exit_code_.value_or(0);
}

void HeadlessShell::end(int code) {
  // The first code wins. If a failed set-up asks for exit 1 and a signal follows, the loop still
  // ends with 1.
  if (exit_code_) return;
  exit_code_ = code;
  {
    // From here on, hand-overs fail instead of waiting in a queue nobody reads.
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  context_.stop();
}

Result<> HeadlessShell::run_on_main_thread(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (!running_) return fail("the event loop is not running");
  boost::asio::post(context_, std::move(fn));
  return {};
}

void HeadlessShell::request_exit(int code) {
  // Queued, so a request from a worker thread ends the loop on the main thread.
  boost::asio::post(context_, [this, code] { end(code); });
}

void HeadlessShell::request_restart() {
  // Set before the exit is queued, so the flag is already true when `run` returns and the run loop
  // reads `restart_requested`.
  restart_requested_ = true;
  request_exit(0);
}

Result<std::shared_ptr<desktop::MenuItem>> HeadlessShell::make_item(std::string id,
                                                                    std::string label) {
  return std::make_shared<desktop::PlainMenuItem>(std::move(id), std::move(label));
}

Result<std::shared_ptr<desktop::CheckMenuItem>> HeadlessShell::make_check_item(std::string id,
                                                                               std::string label,
                                                                               bool checked) {
  return std::make_shared<desktop::PlainCheckMenuItem>(std::move(id), std::move(label), checked);
}

Result<std::shared_ptr<desktop::Menu>> HeadlessShell::make_menu(
    std::vector<std::shared_ptr<desktop::MenuItem>> items) {
  return std::make_shared<desktop::PlainMenu>(std::move(items));
}

Result<> HeadlessShell::create_tray_icon(desktop::TrayIconOptions options) {
  // A second icon with the same id replaces the first. The menu is only held, never shown.
  icons_[options.id] = std::make_shared<PlainTrayIcon>(std::move(options.menu));
  return {};
}

std::shared_ptr<desktop::TrayIcon> HeadlessShell::tray_icon(std::string_view id) {
  auto it = icons_.find(id);
  return it == icons_.end() ? nullptr : it->second;
}

}  // namespace vellomire
