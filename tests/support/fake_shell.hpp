#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/desktop/login_items.hpp"
#include "core/desktop/plain_menu.hpp"
#include "core/desktop/shell.hpp"

namespace vellomire::test {

using FakeMenuItem = desktop::PlainMenuItem;

// A check item whose next change can be made to fail.
class FakeCheckMenuItem : public desktop::PlainCheckMenuItem {
 public:
  using PlainCheckMenuItem::PlainCheckMenuItem;
  Result<> set_checked(bool checked) override;

  // The next set_checked fails with this message (once).
  std::optional<std::string> fail_next_set;
  int set_calls = 0;
};

using FakeMenu = desktop::PlainMenu;

class FakeTrayIcon : public desktop::TrayIcon {
 public:
  explicit FakeTrayIcon(desktop::TrayIconOptions options) : options_(std::move(options)) {}
  Result<> set_menu(std::shared_ptr<desktop::Menu> menu) override;

  [[nodiscard]] const desktop::TrayIconOptions& options() const { return options_; }
  [[nodiscard]] std::shared_ptr<desktop::Menu> menu() const { return options_.menu; }

  std::optional<std::string> fail_set_menu;
  int set_menu_calls = 0;

 private:
  desktop::TrayIconOptions options_;
};

// What a menu shows, item by item, for whole-menu comparisons in tests.
struct ShownItem {
  std::string id;
  std::string label;
  std::optional<bool> checked;  // check items only
  bool operator==(const ShownItem&) const = default;
};
std::vector<ShownItem> shown_items(const desktop::Menu& menu);
void PrintTo(const ShownItem& item, std::ostream* os);

// A desktop shell that records what the application asks of it. The test thread plays the
// main thread: closures handed to it wait in a queue until run_main_thread_queue().
class FakeShell : public desktop::Shell {
 public:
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

  // Runs the queued main-thread closures; returns how many ran.
  int run_main_thread_queue();
  // Waits (closures may come from worker threads) until `count` closures are queued.
  bool wait_for_main_thread_queue(std::size_t count, std::chrono::milliseconds timeout);
  // Plays the user choosing an item of the icon's menu: the icon's handler runs on this thread.
  // A check item keeps its mark, as the real shell's do.
  void choose(std::string_view item_id, std::string_view icon_id = "main");
  // Waits (the requests may come from worker threads) until an exit was requested.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
  [[nodiscard]] std::vector<int> exit_requests() const;
  [[nodiscard]] int restart_requests() const;
  [[nodiscard]] std::shared_ptr<FakeTrayIcon> icon(std::string_view id = "main") const;
  [[nodiscard]] int items_made() const { return items_made_; }

  // Failure injection: the n-th (1-based) make_item/make_check_item call fails; make_menu or
  // create_tray_icon fail. run_on_main_thread fails when the "loop" has ended.
  std::map<int, std::string> fail_item_call;
  std::optional<std::string> fail_make_menu;
  std::optional<std::string> fail_create_icon;
  bool loop_ended = false;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  std::vector<int> exits_;
  int restarts_ = 0;
  int items_made_ = 0;
  std::map<std::string, std::shared_ptr<FakeTrayIcon>, std::less<>> icons_;
};

class FakeUrlOpener : public desktop::UrlOpener {
 public:
  Result<> open(const std::string& url) override;
  std::vector<std::string> opened;
  std::optional<std::string> fail_with;
};

// Start at login as a flag; each query and change is counted and can be made to fail.
class FakeLoginItems : public desktop::LoginItems {
 public:
  explicit FakeLoginItems(bool enabled = false) : enabled_(enabled) {}
  Result<bool> is_enabled() override;
  Result<> enable() override;
  Result<> disable() override;

  [[nodiscard]] bool enabled() const { return enabled_; }
  std::optional<std::string> fail_query, fail_enable, fail_disable;
  std::vector<std::string> calls;

 private:
  bool enabled_;
};

}  // namespace vellomire::test
