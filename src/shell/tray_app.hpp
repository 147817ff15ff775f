#pragma once
#include <filesystem>

#include "core/prefs/preferences.hpp"
#include "core/settings/manifest.hpp"
#include "core/state/app_state.hpp"
#include "platform/single_instance.hpp"
#include "platform/user_folders.hpp"

namespace vellomire::shell {

// What start-up made before the tray app: owned by `run`, alive until the process ends.
struct TrayAppParts {
  AppState& state;
  const settings::Manifest& manifest;
  const prefs::Preferences& preferences;
  const platform::UserEnvironment& env;
  // The installed executable: the server is found beside it, and a restart starts it again.
  const std::filesystem::path& executable;
  // This process's hold on being the one instance; none where no lock could be had.
  platform::SoleInstance* instance = nullptr;
};

// The tray application: Qt event loop on this (the main) thread, set-up once the loop runs,
// and the exit path after it ended (the server stopped, the instance's socket closed, the
// restart started). Returns the exit status with Qt's application object still in place: the
// caller ends the process once its own objects are gone, with std::_Exit, never by returning
// from main (the libraries' static destructors would run beside a live application).
int run_tray_app(int argc, char** argv, TrayAppParts parts);

}  // namespace vellomire::shell
