#pragma once
#include "core/desktop/login_items.hpp"
#include "core/desktop/shell.hpp"

namespace vellomire::test {

// Supervision needs no desktop; these answer every call without doing anything.
class StubShell final : public desktop::Shell {
 public:
  // The callback is discarded without being run, yet success is still reported.
  Result<> run_on_main_thread(std::function<void()>) override { return {}; }
  void request_exit(int) override {}
  void request_restart() override {}
  Result<std::shared_ptr<desktop::MenuItem>> make_item(std::string, std::string) override {
    // The menu factories fail with a message instead of handing back a null item.
    return fail("no menus in supervision tests");
  }
  Result<std::shared_ptr<desktop::CheckMenuItem>> make_check_item(std::string, std::string,
                                                                  bool) override {
    return fail("no menus in supervision tests");
  }
  Result<std::shared_ptr<desktop::Menu>> make_menu(
      std::vector<std::shared_ptr<desktop::MenuItem>>) override {
    return fail("no menus in supervision tests");
  }
  Result<> create_tray_icon(desktop::TrayIconOptions) override { return {}; }
  // Comes back null for any name, even after create_tray_icon has succeeded.
  std::shared_ptr<desktop::TrayIcon> tray_icon(std::string_view) override { return nullptr; }
};

class StubUrlOpener final : public desktop::UrlOpener {
 public:
  Result<> open(const std::string&) override { return {}; }
};

class StubLoginItems final : public desktop::LoginItems {
 public:
  // Nothing is stored, so this reports disabled even after enable() has succeeded.
  Result<bool> is_enabled() override { return false; }
  Result<> enable() override { return {}; }
  Result<> disable() override { return {}; }
};

}  // namespace vellomire::test
