// A minimal app for the test that kills the app with SIGKILL: it launches the server through the
// supervision code, prints the server's pid, and waits to be killed.
#include <unistd.h>

#include <cstdio>

#include "core/runtime/runtime.hpp"
#include "core/settings/manifest.hpp"
#include "core/state/app.hpp"
#include "core/supervision/sidecar.hpp"
#include "platform/process_runner.hpp"
#include "stub_desktop.hpp"
#include "support/fake_updater.hpp"

int main() {
  using namespace vellomire;
  AppState state;
  const auto manifest = settings::make_manifest();
  Runtime runtime;
  auto runner = platform::make_process_runner(runtime.executor(), VELLOMIRE_SUPERVISION_BUNDLE_DIR);
  test::StubShell shell;
  test::StubUrlOpener url_opener;
  test::StubLoginItems login_items;
  const prefs::Preferences preferences(std::nullopt, manifest.app_identifier);
  test::FakeUpdaterService updater;
  App app{state,      manifest,    runtime,     *runner, shell,
          url_opener, login_items, preferences, updater, {}};
  if (auto launched = supervision::spawn_and_monitor_sidecar(app); !launched) {
    std::fprintf(stderr, "%s\n", launched.error().c_str());
    return 1;
  }
  const auto pid = (*state.sidecar->lock())->pid;
  std::printf("server pid %u\n", pid);
  std::fflush(stdout);
  for (;;) ::pause();
}
