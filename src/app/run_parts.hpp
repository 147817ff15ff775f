#pragma once
#include <filesystem>

#include "core/crash/crash_reporting.hpp"
#include "core/prefs/preferences.hpp"
#include "core/settings/manifest.hpp"
#include "core/state/app_state.hpp"
#include "platform/display_probe.hpp"
#include "platform/single_instance.hpp"
#include "platform/user_folders.hpp"

namespace vellomire::app {

// What start-up made before the run loop (the tray's or the headless one): owned by `run`,
// alive until the process ends.
struct RunParts {
  AppState& state;
  const settings::Manifest& manifest;
  const prefs::Preferences& preferences;
  const platform::UserEnvironment& env;
  // The installed executable: the server is found beside it, and a restart starts it again.
  const std::filesystem::path& executable;
  // This process's hold on being the one instance; none where no lock could be had.
  platform::SoleInstance* instance = nullptr;
  // The display variables and the probes start-up asked (they remember their answers).
  const platform::DisplayEnvironment& display_env;
  const platform::DisplayProbes& display_probes;
  // The crash-report client, which keeps the report of an update rolled back; none while
  // reporting is off.
  const crash::CrashReporting* crash_reporting = nullptr;
};

}  // namespace vellomire::app
