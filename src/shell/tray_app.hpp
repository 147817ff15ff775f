#pragma once
#include <string>
#include <vector>

#include "core/prefs/preferences.hpp"
#include "core/settings/manifest.hpp"
#include "core/state/app_state.hpp"
#include "platform/user_folders.hpp"

namespace vellomire::shell {

// What start-up made before the tray app: owned by `run`, alive until the process ends.
struct TrayAppParts {
  AppState& state;
  const settings::Manifest& manifest;
  const prefs::Preferences& preferences;
  const platform::UserEnvironment& env;
  // The command line as the process got it (before Qt took its own options out): a restart
  // starts the new version with the same arguments.
  const std::vector<std::string>& args;
};

// The tray application: Qt event loop on this (the main) thread, set-up once the loop runs,
// and the exit path after it ended. Returns the exit status.
int run_tray_app(int argc, char** argv, TrayAppParts parts);

}  // namespace vellomire::shell
