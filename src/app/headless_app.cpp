#include "app/headless_app.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/app/app.hpp"
#include "core/app/headless_shell.hpp"
#include "core/app/setup.hpp"
#include "core/crash/crash_reporting.hpp"
#include "core/logging/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/tray/menu_actions.hpp"
#include "core/tray/menu_items.hpp"
#include "core/updates/flow/release_updater.hpp"
#include "platform/app_updater.hpp"
#include "platform/instance_request_server.hpp"
#include "platform/login_items.hpp"
#include "platform/process_runner.hpp"
#include "platform/restart.hpp"
#include "platform/url_opener.hpp"

namespace vellomire::app {

int run_headless_app(int argc, char** argv, const platform::RunParts& parts, std::string_view why) {
  // As the process got it: a restart passes it on.
  const std::vector<std::string> args(argv, argv + argc);
  log::warn(log::kDefaultTarget, "{}", why);

  // Resolved at start-up, while it is the installed bundle's: after an update has replaced the
  // bundle, the process's own image is the old, removed file, and the restart must start the new
  // one at this same path.
  const std::filesystem::path& executable = parts.executable;

  int status = 0;
  bool restart = false;
  std::optional<updates::SwappedBundle> swapped;
  {
    // First made, last gone: it catches the exit signals until the exit path is done.
    HeadlessShell shell;
    Runtime runtime;
    auto runner = platform::make_process_runner(runtime.executor(), executable.parent_path());
    auto login_items =
        platform::make_login_items(parts.env, parts.manifest.app_identifier, executable);
    auto url_opener = platform::make_url_opener();
    // After the runtime: it is destroyed first, aborting transfers that tasks still await.
    auto updater = platform::make_app_updater(parts.manifest, parts.env, executable);
    App app{parts.state, parts.manifest, runtime,           *runner, shell,
            *url_opener, *login_items,   parts.preferences, *updater};
    std::optional<platform::InstanceRequestServer> instance_server;

    status = shell.run([&] {
      if (auto ready = setup(app); !ready) {
        log::error(log::kDefaultTarget, "Failed to setup app: {}", ready.error());
        std::fprintf(stderr, "Failed to setup app: %s\n", ready.error().c_str());
        std::fflush(stderr);
        crash::report_fatal_error("setup: " + crash::leading_clause(ready.error()),
                                  "Failed to setup app: " + ready.error());
        shell.request_exit(1);
        return;
      }
      // Later starts hand their "open" here, once the set-up has run.
      if (parts.instance)
        instance_server.emplace(shell.context(), parts.instance->listener.fd(),
                                [&] { tray::on_menu_event(app, std::string(tray::kOpenId)); });
    });
    // No request is served any more: the socket goes, so a start that comes now waits for the
    // lock (held until the server has stopped) and becomes the next instance.
    if (instance_server) instance_server->stop();
    if (parts.instance) parts.instance->listener.close();

    finish_run(app);

    // A swap under way when the loop ended (a Quit during the installation) runs to its end:
    // the bundle then holds the new version, which starts under probation like any other.
    updater->finish();
    swapped = updater->swapped();
    restart = shell.restart_requested() || swapped.has_value();
  }
  if (restart) {
    platform::restart_after_run(parts, args, swapped);
  }
  return status;
}

}  // namespace vellomire::app
