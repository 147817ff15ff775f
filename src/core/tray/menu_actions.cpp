#include "core/tray/menu_actions.hpp"

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>

#include "core/logging/log.hpp"
#include "core/state/app.hpp"
#include "core/supervision/sidecar.hpp"
#include "core/tray/menu_items.hpp"
#include "core/updates/flow/update_actions.hpp"

namespace vellomire::tray {
namespace {

boost::asio::awaitable<void> manual_update_check(App& app) {
  auto checked = co_await updates::check_for_updates(app, updates::CheckAsker::User);
  if (!checked) log::error(log::kUpdater, "Manual check failed: {}", checked.error());
}

// The server goes first; the exit follows whether or not it stopped cleanly. Nothing may start
// a server after the stop: an installation that fails meanwhile does not relaunch one.
boost::asio::awaitable<void> quit(App& app) {
  supervision::mark_exiting(app);
  (void)co_await supervision::shutdown_sidecar(app);
  app.shell.request_exit(0);
}

}  // namespace

void on_menu_event(App& app, const std::string& item_id) {
  if (item_id == kOpenId) {
    if (auto opened = open_browser(app); !opened)
      log::error(log::kDefaultTarget, "Failed to open browser: {}", opened.error());
  } else if (item_id == kAutostartId) {
    if (auto toggled = toggle_autostart(app); !toggled)
      log::error(log::kDefaultTarget, "Failed to toggle autostart: {}", toggled.error());
  } else if (item_id == kCheckUpdatesId) {
    app.runtime.spawn(manual_update_check(app), "manual update check");
  } else if (item_id == kInstallUpdateId) {
    updates::install_pending_update(app);
  } else if (item_id == kQuitId) {
    app.runtime.spawn(quit(app), "quit");
  }
}

std::string page_address(App& app) {
  // Whatever port the state holds: the server is not asked whether it runs.
  return fmt::format("http://127.0.0.1:{}", app.state.port.get());
}

Result<> open_browser(App& app) {
  return app.url_opener.open(page_address(app));
}

Result<> toggle_autostart(App& app) {
  auto enabled = app.login_items.is_enabled();
  if (!enabled) return fail(enabled.error());
  const bool wanted = !*enabled;
  auto changed = wanted ? app.login_items.enable() : app.login_items.disable();
  // The mark shows what start at login now is, and nothing else: the state just set, or, when
  // the change failed, the state the manager reported and that still holds. The manager is not
  // asked again.
  const bool now = changed ? wanted : *enabled;
  Result<> marked;
  {
    auto item = app.state.autostart_item.lock();
    if (*item) marked = (*item)->set_checked(now);
  }
  if (!changed) return fail(changed.error());
  return marked;
}

}  // namespace vellomire::tray
