#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/run_parts.hpp"
#include "core/updates/flow/release_updater.hpp"
#include "platform/single_instance.hpp"
#include "platform/user_folders.hpp"

namespace vellomire::app {

// What the restart at the end of a run needs to know of it.
struct RestartPlace {
  const platform::UserEnvironment& env;
  const std::string& identifier;
  // The state folder (the log's), where an update's probation is kept; empty without one.
  const std::filesystem::path& state_folder;
  // The installed executable, started again; the command line it gets.
  const std::filesystem::path& executable;
  const std::vector<std::string>& args;
  // This process's hold on being the instance; none where no lock could be had.
  platform::SoleInstance* instance = nullptr;
  // Keeps the report of a rollback; none while crash reporting is off.
  const crash::CrashReporting* crash_reporting = nullptr;
};

// The restart the exit path does once everything of this run has stopped. Into a version just
// swapped in (`swapped`), this process starts the new version and watches it until its server
// answers; a new version that fails is replaced by the previous one again, which then starts as
// the instance. Otherwise the installed executable simply starts again. Failures are logged.
void restart_after_exit(const RestartPlace& place,
                        const std::optional<updates::SwappedBundle>& swapped);

// The same at the end of a run (the tray's or the headless one), with the run's own parts.
void restart_after_run(const RunParts& parts, const std::vector<std::string>& args,
                       const std::optional<updates::SwappedBundle>& swapped);

}  // namespace vellomire::app
