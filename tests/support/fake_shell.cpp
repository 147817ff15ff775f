/*
 * Implements the test doubles declared in the fake shell header: menu items, a tray icon, the
 * shell, a URL opener and login items that record each call and fail with a message the test sets.
 * FakeShell keeps its closure queue, exit list, restart count and icon map under one mutex and
 * wakes waiters through one condition variable. Worker threads can therefore post closures or exit
 * requests while the test thread waits for them and then drains the queue itself. The item, menu
 * and icon failure fields and the item counter are read without that lock.
 */
#include "support/fake_shell.hpp"

#include <ostream>

namespace vellomire::test {

// The message is moved out and the field cleared before failing, so only one call fails. set_calls
// also counts failed calls.
Result<> FakeCheckMenuItem::set_checked(bool checked) {
  ++set_calls;
  if (fail_next_set) {
    auto message = std::move(*fail_next_set);
    fail_next_set.reset();
    return fail(message);
  }
  return PlainCheckMenuItem::set_checked(checked);
}

// On failure the stored menu stays as it was, though the call is still counted.
Result<> FakeTrayIcon::set_menu(std::shared_ptr<desktop::Menu> menu) {
  ++set_menu_calls;
  if (fail_set_menu) return fail(*fail_set_menu);
  options_.menu = std::move(menu);
  return {};
}

// Flattens a menu into id, label and, for check items only, the mark. Plain items keep checked
// empty, which PrintTo then leaves out.
std::vector<ShownItem> shown_items(const desktop::Menu& menu) {
  std::vector<ShownItem> shown;
  for (const auto& item : menu.items()) {
    ShownItem s{item->id(), item->label(), std::nullopt};
    if (auto check = std::dynamic_pointer_cast<desktop::CheckMenuItem>(item))
      s.checked = check->checked();
    shown.push_back(std::move(s));
  }
  return shown;
}

// Printer hook for test output, giving for example {quit, "Quit"} or {autostart, "Start at login",
// checked}.
void PrintTo(const ShownItem& item, std::ostream* os) {
  *os << "{" << item.id << ", \"" << item.label << "\"";
  if (item.checked) *os << (*item.checked ? ", checked" : ", unchecked");
  *os << "}";
}

// Closures are only queued, never run here; the notify wakes wait_for_main_thread_queue.
Result<> FakeShell::run_on_main_thread(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (loop_ended) return fail("the event loop is not running");
  queue_.push_back(std::move(fn));
  changed_.notify_all();
  return {};
}

void FakeShell::request_exit(int code) {
  std::lock_guard lock(mutex_);
  exits_.push_back(code);
  changed_.notify_all();
}

// A restart also counts as an exit request with code 0, so wait_for_exit returns 0 after a
// restart.
void FakeShell::request_restart() {
  std::lock_guard lock(mutex_);
  ++restarts_;
  exits_.push_back(0);
  changed_.notify_all();
}

// items_made_ counts every call of either kind, failing ones included. With fail_item_call holding
// {2, "boom"}, the second item made fails, whether plain or check.
Result<std::shared_ptr<desktop::MenuItem>> FakeShell::make_item(std::string id, std::string label) {
  if (auto it = fail_item_call.find(++items_made_); it != fail_item_call.end())
    return fail(it->second);
  return std::make_shared<FakeMenuItem>(std::move(id), std::move(label));
}

Result<std::shared_ptr<desktop::CheckMenuItem>> FakeShell::make_check_item(std::string id,
                                                                           std::string label,
                                                                           bool checked) {
  if (auto it = fail_item_call.find(++items_made_); it != fail_item_call.end())
    return fail(it->second);
  return std::make_shared<FakeCheckMenuItem>(std::move(id), std::move(label), checked);
}

Result<std::shared_ptr<desktop::Menu>> FakeShell::make_menu(
    std::vector<std::shared_ptr<desktop::MenuItem>> items) {
  if (fail_make_menu) return fail(*fail_make_menu);
  return std::make_shared<FakeMenu>(std::move(items));
}

// The failure is checked before the lock and stores nothing. A second icon with the same id
// replaces the first.
Result<> FakeShell::create_tray_icon(desktop::TrayIconOptions options) {
  if (fail_create_icon) return fail(*fail_create_icon);
  std::lock_guard lock(mutex_);
  auto id = options.id;
  icons_[id] = std::make_shared<FakeTrayIcon>(std::move(options));
  return {};
}

std::shared_ptr<desktop::TrayIcon> FakeShell::tray_icon(std::string_view id) {
  return icon(id);
}

std::shared_ptr<FakeTrayIcon> FakeShell::icon(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = icons_.find(id);
  return it == icons_.end() ? nullptr : it->second;
}

// Returns false if the timeout passes first. The count is compared with closures still waiting,
// since running the queue removes them.
bool FakeShell::wait_for_main_thread_queue(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return queue_.size() >= count; });
}

// Each closure is taken out under the lock but run outside it. A closure can therefore queue
// further closures, which this same pass also runs, without deadlocking on the mutex.
int FakeShell::run_main_thread_queue() {
  int ran = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return ran;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
    ++ran;
  }
}

// Does nothing when the icon is missing or has no menu. item_id is not checked against the menu,
// and no check mark is changed.
void FakeShell::choose(std::string_view item_id, std::string_view icon_id) {
  auto tray = icon(icon_id);
  if (!tray || !tray->menu()) return;
  if (tray->options().on_menu_event) tray->options().on_menu_event(std::string(item_id));
}

// Returns the first code ever requested, not the latest one.
std::optional<int> FakeShell::wait_for_exit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return !exits_.empty(); })) return std::nullopt;
  return exits_.front();
}

std::vector<int> FakeShell::exit_requests() const {
  std::lock_guard lock(mutex_);
  return exits_;
}

int FakeShell::restart_requests() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

// The URL is recorded even when the call fails.
Result<> FakeUrlOpener::open(const std::string& url) {
  opened.push_back(url);
  if (fail_with) return fail(*fail_with);
  return {};
}

// Each of these three appends its name to calls before checking for failure. Failed calls are
// logged too, and they leave the flag unchanged.
Result<bool> FakeLoginItems::is_enabled() {
  calls.emplace_back("is_enabled");
  if (fail_query) return fail(*fail_query);
  return enabled_;
}

Result<> FakeLoginItems::enable() {
  calls.emplace_back("enable");
  if (fail_enable) return fail(*fail_enable);
  enabled_ = true;
  return {};
}

Result<> FakeLoginItems::disable() {
  calls.emplace_back("disable");
  if (fail_disable) return fail(*fail_disable);
  enabled_ = false;
  return {};
}

}  // namespace vellomire::test
