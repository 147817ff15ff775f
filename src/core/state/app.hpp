#pragma once
#include "core/desktop/login_items.hpp"
#include "core/desktop/shell.hpp"
#include "core/prefs/preferences.hpp"
#include "core/runtime/runtime.hpp"
#include "core/services/process_runner.hpp"
#include "core/services/self_updater.hpp"
#include "core/services/timings.hpp"
#include "core/services/update_timings.hpp"
#include "core/settings/manifest.hpp"
#include "core/state/app_state.hpp"

namespace vellomire {

// The application handle: what every piece of application logic reaches through. It refers to
// objects that `run` (or a test fixture) owns and keeps alive until the runtime has stopped, so
// tasks may hold a plain reference to it.
struct App {
  AppState& state;
  const settings::Manifest& manifest;
  Runtime& runtime;
  supervision::ProcessRunner& runner;
  desktop::Shell& shell;
  desktop::UrlOpener& url_opener;
  desktop::LoginItems& login_items;
  const prefs::Preferences& preferences;
  updates::UpdaterService& updater;
  supervision::Timings timings{};
  updates::CheckTimings update_timings{};
};

}  // namespace vellomire
