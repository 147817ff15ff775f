/*
 * Starts the server child and records it in the shared sidecar slot. launch_sidecar checks the
 * slot, the exiting flag and, for a relaunch, the stop flag under the slot lock. start_under_lock
 * then picks a port, builds the environment, spawns the child and stores its handle in the slot
 * before the lock drops. The monitor coroutine is spawned only after that.
 */
#include <unistd.h>

#include <string>

#include "core/logging/log.hpp"
#include "core/state/app.hpp"
#include "core/supervision/launch.hpp"
#include "core/supervision/port_choice.hpp"
#include "core/supervision/sidecar.hpp"

namespace vellomire::supervision {
namespace {

constexpr std::string_view kServerBundleName = "vellomire-server";

struct Recorded {
  std::unique_ptr<EventStream> events;
  std::uint32_t pid = 0;
};

// Everything that happens under the slot lock: the port, the environment, the spawn, the record.
Result<Recorded> start_under_lock(App& app, std::optional<SidecarProcess>& slot) {
  // Cleared only after launch_sidecar's check under the same lock has read it, so a stop for the
  // previous server still blocks a relaunch, while this server's end is judged on a fresh flag.
  app.state.shutdown_requested.store(false);
  // choose_port may sleep through its retries here with the slot lock held, so a stop or another
  // launch waits that long.
  auto port = choose_port(app.timings);
  if (!port) return fail(port.error());
  app.state.port.set(*port);
  log::info(log::kSidecar, "Starting Vellomire server sidecar on port {}...", *port);

  auto command = app.runner.bundle_command(kServerBundleName);
  if (!command) return fail("Failed to create sidecar command: " + command.error());
  command->set_env("PORT", std::to_string(*port));
  command->set_env("VELLOMIRE_OWNER_PID", std::to_string(::getpid()));
  for (const auto& feature : prefs::kKnownFeatures) {
    if (app.preferences.is_experimental_feature_enabled(feature.name))
      command->set_env(std::string(feature.env_var), "1");
  }

  auto spawned = app.runner.spawn(*command);
  if (!spawned) return fail("Failed to spawn sidecar: " + spawned.error());
  const std::uint32_t pid = spawned->child->pid();
  slot = SidecarProcess{pid, std::move(spawned->child)};
  return Recorded{std::move(spawned->events), pid};
}

}  // namespace

Result<LaunchOutcome> launch_sidecar(App& app, bool yield_to_stop) {
  std::shared_ptr<SidecarSlot> slot = app.state.sidecar;
  Recorded recorded;
  {
    auto guard = slot->lock();
    // This also covers a stopped child whose record the monitor has not cleared yet.
    if (guard->has_value()) return LaunchOutcome::AlreadyRecorded;
    if (app.state.sidecar->exiting.load()) return LaunchOutcome::Exiting;
    if (yield_to_stop && app.state.shutdown_requested.load()) return LaunchOutcome::StopRequested;
    auto started = start_under_lock(app, *guard);
    if (!started) return fail(started.error());
    recorded = std::move(*started);
  }
  // The record is in the slot before the monitor runs, so it always finds its own pid there.
  app.runtime.spawn(monitor_sidecar(app, std::move(recorded.events), slot, recorded.pid),
                    "sidecar monitor");
  log::info(log::kSidecar, "Vellomire server started successfully");
  return LaunchOutcome::Started;
}

void mark_exiting(App& app) {
  auto guard = app.state.sidecar->lock();
  app.state.sidecar->exiting.store(true);
}

Result<> spawn_and_monitor_sidecar(App& app) {
  auto outcome = launch_sidecar(app, false);
  // Only failures reach the caller: AlreadyRecorded and Exiting count as success.
  if (!outcome) return fail(outcome.error());
  return {};
}

}  // namespace vellomire::supervision
