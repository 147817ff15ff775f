// The app's tray without its server, for the panel tests of a menu rebuilt with an update: the
// app cannot have a pending update until the update check exists, and it gets no switch to fake
// one. This host assembles the same Qt shell, login items and browser opener as the app, builds
// the first menu, and on each SIGUSR1 rebuilds it on the main loop as the update check will:
//
//     tray_rebuild_host VERSION
//
// It prints "tray built" and "menu rebuilt" when those are done, and leaves on SIGTERM.
#include <signal.h>

#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/app/app.hpp"
#include "core/logging/app_logger.hpp"
#include "core/logging/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/settings/manifest.hpp"
#include "core/state/app_state.hpp"
#include "core/tray/tray_menu.hpp"
#include "platform/login_items.hpp"
#include "platform/user_folders.hpp"
#include "shell/exit_signals.hpp"
#include "shell/main_thread.hpp"
#include "shell/qt_shell.hpp"
#include "shell/qt_tray.hpp"
#include "shell/qt_url_opener.hpp"
#include "signal_trigger.hpp"

namespace {

using namespace vellomire;

class NoServer final : public supervision::ProcessRunner {
 public:
  Result<supervision::Command> bundle_command(std::string_view) override {
    return fail("this host runs no server");
  }
  Result<supervision::SpawnedChild> spawn(const supervision::Command&) override {
    return fail("this host runs no server");
  }
};

// The test reads standard output for progress and the exit status for failure.
void report(const Result<>& done, const char* what) {
  if (done) {
    std::printf("%s\n", what);
    std::fflush(stdout);
    return;
  }
  std::fprintf(stderr, "%s failed: %s\n", what, done.error().c_str());
  std::fflush(stderr);
  QCoreApplication::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  e2e::SignalTrigger rebuild_request(SIGUSR1);
  QApplication qt_app(argc, argv);
  const QStringList args = QCoreApplication::arguments();
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: tray_rebuild_host VERSION\n");
    return 2;
  }
  const std::string update_version = args[1].toStdString();

  const auto manifest = settings::make_manifest();
  QApplication::setApplicationName(QString::fromStdString(manifest.product_name));
  QApplication::setQuitOnLastWindowClosed(false);

  const auto env = platform::UserEnvironment::from_process();
  // The app's own logger, so that errors of the menu's actions show in the output the test reads.
  auto base = platform::log_base(env);
  auto logger = base ? log::make_app_logger(*base / manifest.app_identifier)
                     : fail("no home folder for the log");
  if (!logger) {
    std::fprintf(stderr, "%s\n", logger.error().c_str());
    return 1;
  }
  log::install(*logger);
  const std::filesystem::path executable = QCoreApplication::applicationFilePath().toStdString();
  const prefs::Preferences preferences(platform::config_base(env), manifest.app_identifier);

  int status = 0;
  {
    AppState state;
    Runtime runtime;
    NoServer runner;
    auto login_items = platform::make_login_items(env, manifest.app_identifier, executable);
    shell::QtUrlOpener url_opener;
    shell::MainThreadDispatcher dispatcher;
    shell::QtTray tray(/*headless=*/false);
    shell::QtShell qt_shell(dispatcher, tray);
    App app{state,        manifest,    runtime,
            runner,       qt_shell,    url_opener,
            *login_items, preferences, supervision::Timings{}};
    shell::ExitSignals exit_signals;

    QTimer::singleShot(0, &qt_app, [&] {
      dispatcher.loop_started();
      report(tray::build_tray(app), "tray built");
    });
    rebuild_request.call_on_arrival(
        [&] { report(tray::rebuild_tray_menu(app, update_version), "menu rebuilt"); });

    status = QApplication::exec();
    dispatcher.loop_ended();
    runtime.stop();
    // As in the app: the menu handles go before the Qt objects they point into.
    state.autostart_item.set(nullptr);
    state.update_item.set(nullptr);
  }
  return status;
}
