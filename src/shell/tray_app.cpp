#include "shell/tray_app.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QTimer>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/logging/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/app.hpp"
#include "core/text/text.hpp"
#include "core/tray/menu_actions.hpp"
#include "core/tray/menu_items.hpp"
#include "platform/desktop_entries.hpp"
#include "platform/display_probe.hpp"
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
                text::quoted_bounded(executable.string()));
    if (refreshed->autostart)
      log::info(log::kDefaultTarget, "Start-at-login entry moved to {}",
                text::quoted_bounded(executable.string()));
  });
}

class TrayShell final : public LoopShell {
 public:
  TrayShell(const TrayShellParts& parts, QApplication& qt_app)
      : parts_(parts),
        qt_app_(qt_app),
        tray_(/*headless=*/false, tray_timings_, &activation_tokens_),
        shell_(dispatcher_, tray_) {}

  desktop::Shell& shell() override { return shell_; }

  std::unique_ptr<desktop::UrlOpener> make_url_opener() override {
    return platform::make_url_opener(&activation_tokens_,
                                     QGuiApplication::platformName() == QLatin1String("xcb"));
  }

  int run(App& app, const std::function<bool()>& set_up, int listener_fd,
          const std::function<void()>& open_page) override {
    // Caught until this shell goes, after the exit path.
    exit_signals_.emplace();
    const std::filesystem::path bundle_dir = parts_.executable.parent_path();
    refresh_desktop_entries_later(app.runtime, parts_.env, parts_.manifest, parts_.executable);
    // Without any tray the user learns once where the page is.
    NoTrayNotice no_tray_notice(
        QDBusConnection::sessionBus(),
        NoTrayNotice::Parts{.tray_missing = [this] { return tray_.waiting_for_panel(); },
                            .page_address = [&app] { return tray::page_address(app); },
                            .open_page = open_page,
                            .app_name = parts_.manifest.product_name,
                            .desktop_entry = parts_.manifest.app_identifier,
                            .icon_path = (bundle_dir / "icons" / "128x128.png").string(),
                            .tokens = &activation_tokens_});
    no_tray_notice.start(tray_timings_.no_tray_notice_after);

    QTimer::singleShot(0, &qt_app_, [&] {
      dispatcher_.loop_started();
      if (!set_up()) QCoreApplication::exit(1);
    });
    QObject::connect(&qt_app_, &QCoreApplication::aboutToQuit,
                     [this] { dispatcher_.loop_ended(); });
    // Later starts hand their "open" here; served once set-up (queued first) has run.
    InstanceServer instance_server(listener_fd, open_page);

    const int status = QApplication::exec();
    dispatcher_.loop_ended();
    // Once the loop has ended no request would be served.
    instance_server.stop();
    return status;
  }

  [[nodiscard]] bool restart_requested() const override { return shell_.restart_requested(); }

 private:
  const TrayShellParts parts_;
  QApplication& qt_app_;
  const TrayTimings tray_timings_;
  // What panels and notification servers hand over for the next program "Open" starts.
  desktop::ActivationTokenSlot activation_tokens_;
  MainThreadDispatcher dispatcher_;
  QtTray tray_;
  QtShell shell_;
  std::optional<ExitSignals> exit_signals_;
};

}  // namespace

std::unique_ptr<LoopShell> make_tray_shell(int& argc, char** argv, const TrayShellParts& parts) {
  // An installed bundle's own plugins, before the probe asks which platforms there are.
  const bool bundle_plugins = use_bundle_qt_plugins(parts.executable.parent_path());
  // Qt aborts when its platform cannot open the display, so the display is probed first.
  // Without one the run supervises the server without Qt.
  // The probes start-up asked remember their answers: no display is asked twice.
  platform::DisplayProbes probes = parts.display_probes;
  probes.wayland_plugin_installed = [] { return qt_platform_plugin_installed("wayland"); };
  const platform::DisplayChoice display = platform::choose_display(parts.display_env, probes);
  if (display.headless) return nullptr;
  qputenv("QT_QPA_PLATFORM", QByteArray::fromStdString(display.qt_platform));

  std::optional<PlatformPluginPathHidden> platform_plugin_path(std::in_place, bundle_plugins);
  // Never deleted: its teardown does no work that matters once the loop has ended, and costs
  // the exit time (the platform's font database, never used by a tray icon, loads the whole
  // font configuration only to free it). The process ends without it.
  auto& qt_app = *new QApplication(argc, argv);
  platform_plugin_path.reset();
  // Qt has read it; the server and the browser inherit the user's environment, not our pick.
  platform::restore_user_qt_platform(parts.display_env);

  QApplication::setApplicationName(QString::fromStdString(parts.manifest.product_name));
  QApplication::setApplicationVersion(
      QString::fromStdString(parts.manifest.app_version.to_string()));
  QApplication::setQuitOnLastWindowClosed(false);
  return std::make_unique<TrayShell>(parts, qt_app);
}

}  // namespace vellomire::shell
