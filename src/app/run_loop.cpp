#include "app/run_loop.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app_updater.hpp"
#include "app/restart.hpp"
#include "core/app/headless_shell.hpp"
#include "core/app/setup.hpp"
#include "core/crash/crash_reporting.hpp"
#include "core/logging/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/app.hpp"
#include "core/tray/menu_actions.hpp"
#include "core/tray/menu_items.hpp"
#include "core/updates/flow/release_updater.hpp"
#include "platform/instance_request_server.hpp"
#include "platform/login_items.hpp"
#include "platform/process_runner.hpp"
#include "platform/url_opener.hpp"

namespace vellomire::app {
namespace {

// The core's own loop, with the instance socket served on it.
class HeadlessLoop final : public LoopShell {
 public:
  desktop::Shell& shell() override { return shell_; }

  std::unique_ptr<desktop::UrlOpener> make_url_opener() override {
    return platform::make_url_opener();
  }

  int run(App& /*app*/, const std::function<bool()>& set_up, int listener_fd,
          const std::function<void()>& open_page) override {
    std::optional<platform::InstanceRequestServer> instance_server;
    const int status = shell_.run([&] {
      if (!set_up()) {
        shell_.request_exit(1);
        return;
      }
      // Later starts hand their "open" here, once the set-up has run.
      if (listener_fd >= 0) instance_server.emplace(shell_.context(), listener_fd, open_page);
    });
    if (instance_server) instance_server->stop();
    return status;
  }

  [[nodiscard]] bool restart_requested() const override { return shell_.restart_requested(); }

 private:
  HeadlessShell shell_;
};

// The set-up hook with its failure reported: on the log, on standard error and to the crash
// reporter.
bool set_up(App& app) {
  auto ready = setup(app);
  if (ready) return true;
  log::error(log::kDefaultTarget, "Failed to setup app: {}", ready.error());
  std::fprintf(stderr, "Failed to setup app: %s\n", ready.error().c_str());
  std::fflush(stderr);
  crash::report_fatal_error("setup: " + crash::leading_clause(ready.error()),
                            "Failed to setup app: " + ready.error());
  return false;
}

}  // namespace

std::unique_ptr<LoopShell> make_headless_shell(std::string_view why) {
  log::warn(log::kDefaultTarget, "{}", why);
  return std::make_unique<HeadlessLoop>();
}

int run_loop(std::unique_ptr<LoopShell> shell, const RunParts& parts,
             const std::vector<std::string>& args) {
  // Resolved at start-up, while it is the installed bundle's: after an update has replaced the
  // bundle, the process's own image is the old, removed file, and the restart must start the new
  // one at this same path.
  const std::filesystem::path& executable = parts.executable;

  int status = 0;
  bool restart = false;
  std::optional<updates::SwappedBundle> swapped;
  {
    Runtime runtime;
    auto runner = platform::make_process_runner(runtime.executor(), executable.parent_path());
    auto login_items =
        platform::make_login_items(parts.env, parts.manifest.app_identifier, executable);
    auto url_opener = shell->make_url_opener();
    // After the runtime: it is destroyed first, aborting transfers that tasks still await.
    auto updater = make_app_updater(parts.manifest, parts.env, executable);
    App app{parts.state, parts.manifest, runtime,           *runner, shell->shell(),
            *url_opener, *login_items,   parts.preferences, *updater};

    status = shell->run(
        app, [&app] { return set_up(app); }, parts.instance ? parts.instance->listener.fd() : -1,
        [&app] { tray::on_menu_event(app, std::string(tray::kOpenId)); });
    // No request is served any more: the socket goes, so a start that comes now waits for the
    // lock (held until the server has stopped) and becomes the next instance.
    if (parts.instance) parts.instance->listener.close();

    // The menu handles go before the shell that made their items.
    finish_run(app);

    // A swap under way when the loop ended (a Quit during the installation) runs to its end:
    // the bundle then holds the new version, which starts under probation like any other.
    updater->finish();
    swapped = updater->swapped();
    restart = shell->restart_requested() || swapped.has_value();
  }
  // The tray icon is gone before a watched restart, which may keep this process for a while.
  shell.reset();
  if (restart) restart_after_run(parts, args, swapped);
  return status;
}

}  // namespace vellomire::app
