#pragma once
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vellomire::desktop {

// Menu objects of the desktop shell. They are created and changed on the main thread only;
// handles are shared so that state can keep an item alive after its menu was replaced.
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  [[nodiscard]] virtual std::string id() const = 0;
  [[nodiscard]] virtual std::string label() const = 0;
  [[nodiscard]] virtual bool enabled() const = 0;
  // Shows another label and enabled state in place, without rebuilding the menu.
  virtual Result<> update(std::string label, bool enabled) = 0;
};

// A check item's mark changes through set_checked alone: choosing the item does not flip it.
// What the mark shows (start at login) only the handler's outcome can tell, and a flip left in
// place after a failed change would show a state that does not hold.
class CheckMenuItem : public MenuItem {
 public:
  [[nodiscard]] virtual bool checked() const = 0;
  virtual Result<> set_checked(bool checked) = 0;
};

class Menu {
 public:
  virtual ~Menu() = default;
  [[nodiscard]] virtual std::vector<std::shared_ptr<MenuItem>> items() const = 0;
};

using MenuEventHandler = std::function<void(const std::string& item_id)>;

struct TrayIconOptions {
  std::string id;
  std::span<const unsigned char> png;  // must outlive the icon (compiled-in data)
  bool icon_as_template = false;
  bool menu_on_left_click = false;
  std::shared_ptr<Menu> menu;
  MenuEventHandler on_menu_event;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual Result<> set_menu(std::shared_ptr<Menu> menu) = 0;
};

// The desktop shell as the application logic sees it: main-thread dispatch, exit and restart
// requests, and the tray. Implemented over Qt in src/shell, and by a recording fake in tests.
class Shell {
 public:
  virtual ~Shell() = default;

  // Hands fn to the main thread. Fails when the event loop no longer runs.
  virtual Result<> run_on_main_thread(std::function<void()> fn) = 0;
  // Ends the event loop; the exit path then stops the server and the process ends with code.
  virtual void request_exit(int code) = 0;
  // Like request_exit(0), and the installed executable is started again afterwards.
  virtual void request_restart() = 0;

  virtual Result<std::shared_ptr<MenuItem>> make_item(std::string id, std::string label) = 0;
  virtual Result<std::shared_ptr<CheckMenuItem>> make_check_item(std::string id, std::string label,
                                                                 bool checked) = 0;
  virtual Result<std::shared_ptr<Menu>> make_menu(std::vector<std::shared_ptr<MenuItem>> items) = 0;
  // Registers the icon under options.id.
  virtual Result<> create_tray_icon(TrayIconOptions options) = 0;
  // The icon registered under id, or nullptr.
  virtual std::shared_ptr<TrayIcon> tray_icon(std::string_view id) = 0;
};

// Hands a URL to the default browser without waiting for it.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual Result<> open(const std::string& url) = 0;
};

}  // namespace vellomire::desktop
