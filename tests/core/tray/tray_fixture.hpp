#pragma once
#include <gtest/gtest.h>

#include "core/prefs/preferences.hpp"
#include "core/runtime/runtime.hpp"
#include "core/settings/manifest.hpp"
#include "core/state/app.hpp"
#include "core/state/app_state.hpp"
#include "support/fake_shell.hpp"
#include "support/fake_updater.hpp"
#include "support/recording_log.hpp"

namespace vellomire::test {

// The menu code never starts processes; a runner that refuses keeps that visible.
class NoProcessRunner : public supervision::ProcessRunner {
 public:
  Result<supervision::Command> bundle_command(std::string_view) override {
    return fail("no processes in tray tests");
  }
  Result<supervision::SpawnedChild> spawn(const supervision::Command&) override {
    return fail("no processes in tray tests");
  }
};

// An application handle over fakes. The runtime is declared last of the parts so that it stops
// (and its tasks end) before the objects they use go away.
class TrayFixture : public testing::Test {
 protected:
  AppState state;
  settings::Manifest manifest;
  NoProcessRunner runner;
  FakeShell shell;
  FakeUrlOpener opener;
  FakeLoginItems login;
  prefs::Preferences preferences{std::nullopt, "test.vellomire"};
  FakeUpdaterService updater;
  RecordingLog log;
  Runtime runtime;
  App app{state, manifest, runtime, runner, shell, opener, login, preferences, updater};

  [[nodiscard]] std::vector<ShownItem> shown() const {
    auto icon = shell.icon();
    if (!icon || !icon->menu()) return {};
    return shown_items(*icon->menu());
  }
};

}  // namespace vellomire::test
