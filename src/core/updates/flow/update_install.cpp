#include <optional>
#include <utility>

#include "core/app/app.hpp"
#include "core/logging/log.hpp"
#include "core/supervision/sidecar.hpp"
#include "core/updates/flow/self_updater.hpp"
#include "core/updates/flow/update_actions.hpp"

namespace vellomire::updates {

void install_pending_update(App& app) {
  // Taken under the lock, so a second choice of the item finds nothing to install. Moved out
  // and reset by hand: g++ 12 sees an uninitialised read in exchanging with an empty optional.
  std::optional<UpdateDescriptor> update;
  {
    auto pending = app.state.pending_update->lock();
    if (!pending->has_value()) return;
    update.emplace(std::move(**pending));
    pending->reset();
  }
  app.runtime.spawn(install_update(app, std::move(*update)), "update installation");
}

boost::asio::awaitable<void> install_update(App& app, UpdateDescriptor update) {
  log::info(log::kUpdater, "Downloading and installing update...");

  // The bundle is replaced only while no server of it runs.
  if (!co_await supervision::shutdown_sidecar(app)) {
    // The server may still run: if it ends later, its monitor relaunches it. Withdrawn before
    // the record, so whoever reads the record finds the request already withdrawn.
    app.state.shutdown_requested.store(false);
    log::error(log::kUpdater, "Aborting update install because the sidecar did not stop cleanly");
    co_return;
  }

  // Progress is neither shown nor logged.
  auto installed = co_await app.updater.download_and_install(
      update, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  if (installed) {
    log::info(log::kUpdater, "Update installed, restarting...");
    app.shell.request_restart();
    co_return;
  }

  log::error(log::kUpdater, "Failed to install update: {}", installed.error());
  // The old version goes on; the launch clears the stop request itself.
  if (auto relaunched = supervision::spawn_and_monitor_sidecar(app); !relaunched)
    log::error(log::kSidecar, "Failed to restart after update failure: {}", relaunched.error());
}

}  // namespace vellomire::updates
