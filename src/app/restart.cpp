/*
 * Restarts the app once a run has ended, either plainly by starting the installed executable again
 * as a new instance, or into a version just swapped in. restart_after_run gathers the run's parts
 * into a RestartPlace, and restart_after_exit picks the path by whether a swap happened. The
 * probation path writes its record before starting the child, watches the child, and falls back to
 * a plain restart only when the watch reports a rollback.
 */
#include "app/restart.hpp"

#include <unistd.h>

#include <string>
#include <vector>

#include "app/app_updater.hpp"
#include "core/logging/log.hpp"
#include "core/updates/flow/probation.hpp"
#include "platform/bundle_ops.hpp"
#include "platform/instance_reclaim.hpp"
#include "platform/start_again.hpp"
#include "platform/update_target.hpp"

namespace vellomire::app {

namespace {

// Null when this run holds no instance, so the restart has no lock to pass on.
platform::InstanceLock* instance_lock(platform::SoleInstance* instance) {
  return instance ? &instance->lock : nullptr;
}

void restart_plainly(const RestartPlace& place) {
  if (auto started = platform::restart_as_new_instance(instance_lock(place.instance),
                                                       place.executable, place.args);
      !started)
    log::error(log::kDefaultTarget, "Failed to restart: {}", started.error());
}

// The restart into a version just swapped in: this process lets go of the instance, starts the
// new version and watches it until its server answers. A new version that fails is replaced by
// the previous one again, which then starts as the instance; this process ends either way.
void restart_into_new_version(const RestartPlace& place, const updates::SwappedBundle& swapped) {
  // This process's pid is the watcher; a start-up counts as on probation only while that pid still
  // runs this app.
  updates::ProbationRecord record{swapped.version,  swapped.previous_version, swapped.bundle,
                                  swapped.previous, swapped.staging,          ::getpid()};
  // The record must exist before the child starts, since the new version reads it at start-up.
  if (place.state_folder.empty() || !updates::write_probation(place.state_folder, record)) {
    // Unwatched: the new version removes the previous one once its server answers.
    log::warn(log::kUpdater,
              "Could not record the update's probation; starting version {} unwatched",
              swapped.version);
    restart_plainly(place);
    return;
  }
  auto child = platform::restart_as_new_instance(instance_lock(place.instance), place.executable,
                                                 place.args);
  // A failed start is only logged; no watch runs and this process ends.
  if (!child) {
    log::error(log::kDefaultTarget, "Failed to restart: {}", child.error());
    return;
  }
  auto ops = platform::make_bundle_ops();
  updates::ProbationWatch watch;
  watch.record = record;
  watch.state_folder = place.state_folder;
  watch.ops = ops.get();
  watch.platform = updates::platform_keys(platform::update_target()).back();
  if (const auto* client = place.crash_reporting)
    watch.keep_event = [client](crash::CrashReport event) {
      return client->save_event(std::move(event));
    };
  // Captures place by reference, which holds because the watch runs within this call; the lock is
  // reclaimed only when this process had an instance, so the plain restart after a rollback can
  // pass it on.
  watch.take_instance_back = [&place] {
    auto places = platform::instance_places(place.env, place.identifier);
    if (!places || !place.instance) return;
    auto lock = platform::reclaim_instance_lock(places->lock_file);
    if (!lock) {
      log::warn(log::kDefaultTarget, "Could not take the instance back: {}", lock.error());
      return;
    }
    place.instance->lock = std::move(*lock);
  };
  // Only a rollback restarts: the bundle then holds the previous version again, and it starts
  // plainly. Any other outcome leaves the new version running.
  if (updates::watch_new_version(watch, *child) != updates::ProbationOutcome::RolledBack) return;
  restart_plainly(place);
}

}  // namespace

void restart_after_exit(const RestartPlace& place,
                        const std::optional<updates::SwappedBundle>& swapped) {
  if (swapped)
    restart_into_new_version(place, *swapped);
  else
    restart_plainly(place);
}

void restart_after_run(const RunParts& parts, const std::vector<std::string>& args,
                       const std::optional<updates::SwappedBundle>& swapped) {
  // Empty without a home folder, which sends a swapped restart down the unwatched path.
  const auto state = state_folder(parts.env, parts.manifest);
  restart_after_exit({parts.env, parts.manifest.app_identifier, state, parts.executable, args,
                      parts.instance, parts.crash_reporting},
                     swapped);
}

}  // namespace vellomire::app
