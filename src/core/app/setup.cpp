#include "core/app/setup.hpp"

#include "core/state/app.hpp"
#include "core/supervision/sidecar.hpp"
#include "core/tray/tray_menu.hpp"
#include "core/updates/flow/update_actions.hpp"

namespace vellomire {

Result<> setup(App& app) {
  if (auto built = tray::build_tray(app); !built) return built;
  if (auto launched = supervision::spawn_and_monitor_sidecar(app); !launched) return launched;
  app.runtime.spawn(updates::settle_when_server_answers(app), "update settling");
  // Not waited for: the first check comes a few seconds later.
  updates::start_periodic_update_check(app);
  return {};
}

void finish_run(App& app) {
  // However the loop ended (Quit, a signal, the session's end), no server starts after this stop.
  supervision::mark_exiting(app);
  // The result is not looked at: the app leaves either way.
  (void)app.runtime.block_on(supervision::shutdown_sidecar(app));
  app.runtime.stop();
  app.state.autostart_item.set(nullptr);
  app.state.update_item.set(nullptr);
}

}  // namespace vellomire
