#include "shell/tray_app.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QTimer>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/app/app.hpp"
#include "core/app/setup.hpp"
#include "core/crash/crash_reporting.hpp"
#include "core/logging/log.hpp"
#include "core/prefs/text.hpp"
#include "core/runtime/runtime.hpp"
#include "core/tray/menu_actions.hpp"
#include "core/tray/menu_items.hpp"
#include "core/updates/flow/release_updater.hpp"
#include "platform/app_updater.hpp"
#include "platform/desktop_entries.hpp"
#include "platform/display_probe.hpp"
#include "platform/login_items.hpp"
#include "platform/process_runner.hpp"
#include "platform/restart.hpp"
#include "platform/url_opener.hpp"
#include "shell/bundle_plugins.hpp"
#include "shell/exit_signals.hpp"
#include "shell/instance_server.hpp"
#include "shell/main_thread.hpp"
#include "shell/no_tray_notice.hpp"
#include "shell/qt_shell.hpp"
#include "shell/qt_tray.hpp"
#include "shell/tray_timings.hpp"

namespace vellomire::shell {
namespace {

int listener_fd(const platform::SoleInstance* instance) {
  return instance ? instance->listener.fd() : -1;
}

// Once the loop has ended no request would be served: the socket goes, so a start that comes
// now waits for the lock (held until the server has stopped) and becomes the next instance.
void stop_taking_requests(InstanceServer& server, platform::SoleInstance* instance) {
  server.stop();
  if (instance) instance->listener.close();
}

// The launcher entry (and a start-at-login entry) follow the bundle wherever it now lies; on a
// worker, as it writes files. Only a run with a tray does it: a headless one is not a desktop
// session the user launches from.
void refresh_desktop_entries_later(Runtime& runtime, const platform::UserEnvironment& env,
                                   const settings::Manifest& manifest,
                                   const std::filesystem::path& executable) {
  boost::asio::post(runtime.executor(), [&env, identifier = manifest.app_identifier, executable] {
    auto refreshed = platform::refresh_desktop_entries(env, identifier, executable);
    if (!refreshed) {
      log::warn(log::kDefaultTarget, "Failed to update the desktop entries: {}", refreshed.error());
      return;
    }
    if (refreshed->launcher)
      log::info(log::kDefaultTarget, "Launcher entry written for {}",
                prefs::quoted_bounded(executable.string()));
    if (refreshed->autostart)
      log::info(log::kDefaultTarget, "Start-at-login entry moved to {}",
                prefs::quoted_bounded(executable.string()));
  });
}

}  // namespace

int run_tray_app(int argc, char** argv, TrayAppParts parts) {
  // An installed bundle's own plugins, before the probe asks which platforms there are.
  const bool bundle_plugins = use_bundle_qt_plugins(parts.executable.parent_path());
  // Qt aborts when its platform cannot open the display, so the display is probed first.
  // Without one the app still supervises the server.
  // The probes start-up asked remember their answers: no display is asked twice.
  platform::DisplayProbes probes = parts.display_probes;
  probes.wayland_plugin_installed = [] { return qt_platform_plugin_installed("wayland"); };
  const platform::DisplayChoice display = platform::choose_display(parts.display_env, probes);
  const bool headless = display.headless;
  qputenv("QT_QPA_PLATFORM", QByteArray::fromStdString(display.qt_platform));

  // Taken before Qt removes its own options from argv: a restart passes on the command line as
  // the process got it.
  const std::vector<std::string> args(argv, argv + argc);
  std::optional<PlatformPluginPathHidden> platform_plugin_path(std::in_place, bundle_plugins);
  // Never deleted: its teardown does no work that matters once the loop has ended, and costs
  // the exit ~20 ms (the platform's font database, never used by a tray icon, loads the whole
  // font configuration only to free it). The process ends without it; see run_tray_app.
  auto& qt_app = *new QApplication(argc, argv);
  platform_plugin_path.reset();
  // Qt has read it; the server and the browser inherit the user's environment, not our pick
  // (which is "offscreen" when the user's platform had no display to open).
  platform::restore_user_qt_platform(parts.display_env);

  QApplication::setApplicationName(QString::fromStdString(parts.manifest.product_name));
  QApplication::setApplicationVersion(
      QString::fromStdString(parts.manifest.app_version.to_string()));
  QApplication::setQuitOnLastWindowClosed(false);
  if (headless) log::warn(log::kDefaultTarget, "No display available; running without a tray icon");

  // Resolved at start-up, while it is the installed bundle's: after an update has replaced the
  // bundle, the process's own image is the old, removed file, and the restart must start the new
  // one at this same path.
  const std::filesystem::path& executable = parts.executable;
  const std::filesystem::path bundle_dir = executable.parent_path();

  int status = 0;
  bool restart = false;
  std::optional<updates::SwappedBundle> swapped;
  {
    const TrayTimings tray_timings;
    // What panels and notification servers hand over for the next program "Open" starts.
    desktop::ActivationTokenSlot activation_tokens;
    Runtime runtime;
    auto runner = platform::make_process_runner(runtime.executor(), bundle_dir);
    auto login_items =
        platform::make_login_items(parts.env, parts.manifest.app_identifier, executable);
    auto url_opener = platform::make_url_opener(
        &activation_tokens, QGuiApplication::platformName() == QLatin1String("xcb"));
    MainThreadDispatcher dispatcher;
    QtTray tray(headless, tray_timings, &activation_tokens);
    QtShell shell(dispatcher, tray);
    // After the runtime: it is destroyed first, aborting transfers that tasks still await.
    auto updater = platform::make_app_updater(parts.manifest, parts.env, executable);
    App app{parts.state, parts.manifest, runtime,           *runner, shell,
            *url_opener, *login_items,   parts.preferences, *updater};
    ExitSignals exit_signals;
    if (!headless) refresh_desktop_entries_later(runtime, parts.env, parts.manifest, executable);
    // Without any tray the user learns once where the page is; a run without a display has
    // nobody to tell.
    std::optional<NoTrayNotice> no_tray_notice;
    if (!headless) {
      no_tray_notice.emplace(
          QDBusConnection::sessionBus(),
          NoTrayNotice::Parts{
              .tray_missing = [&tray] { return tray.waiting_for_panel(); },
              .page_address = [&app] { return tray::page_address(app); },
              .open_page = [&app] { tray::on_menu_event(app, std::string(tray::kOpenId)); },
              .app_name = parts.manifest.product_name,
              .desktop_entry = parts.manifest.app_identifier,
              .icon_path = (bundle_dir / "icons" / "128x128.png").string(),
              .tokens = &activation_tokens});
      no_tray_notice->start(tray_timings.no_tray_notice_after);
    }

    QTimer::singleShot(0, &qt_app, [&] {
      dispatcher.loop_started();
      if (auto ready = setup(app); !ready) {
        log::error(log::kDefaultTarget, "Failed to setup app: {}", ready.error());
        std::fprintf(stderr, "Failed to setup app: %s\n", ready.error().c_str());
        std::fflush(stderr);
        crash::report_fatal_error("setup: " + crash::leading_clause(ready.error()),
                                  "Failed to setup app: " + ready.error());
        QCoreApplication::exit(1);
      }
    });
    QObject::connect(&qt_app, &QCoreApplication::aboutToQuit, [&] { dispatcher.loop_ended(); });
    // Later starts hand their "open" here; served once set-up (queued first) has run.
    InstanceServer instance_server(listener_fd(parts.instance),
                                   [&] { tray::on_menu_event(app, std::string(tray::kOpenId)); });

    status = QApplication::exec();
    dispatcher.loop_ended();
    stop_taking_requests(instance_server, parts.instance);

    // The menu handles go before the objects Qt tears down.
    finish_run(app);

    // A swap under way when the loop ended (a Quit during the installation) runs to its end:
    // the bundle then holds the new version, which starts under probation like any other.
    updater->finish();
    swapped = updater->swapped();
    restart = shell.restart_requested() || swapped.has_value();
  }
  // The tray icon is gone by now: a watched restart may keep this process for a while.
  if (restart) {
    platform::restart_after_run(parts, args, swapped);
  }
  return status;
}

}  // namespace vellomire::shell
