#include "shell/run.hpp"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "core/cli/handle_cli.hpp"
#include "core/cli/parser.hpp"
#include "core/crash/dsn.hpp"
#include "core/logging/app_logger.hpp"
#include "core/logging/log.hpp"
#include "core/prefs/preferences.hpp"
#include "core/settings/build_settings.hpp"
#include "core/settings/manifest.hpp"
#include "core/settings/release_name.hpp"
#include "core/state/app_state.hpp"
#include "platform/user_folders.hpp"
#include "shell/tray_app.hpp"

namespace vellomire {
namespace {

int stop_start_up(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  return 1;
}

}  // namespace

int run(int argc, char** argv) {
  // Standard output may be a pipe whose reader goes away (a terminal closed, `| head`): a log
  // line must then fail as a write, not end the app and leave its server unsupervised.
  std::signal(SIGPIPE, SIG_IGN);

  // The release name is fixed for the life of the process; crash settings are checked before
  // anything else so that a bad build setting stops the app at once.
  const std::string& release = settings::release_name();
  auto dsn = crash::parse_crash_report_dsn(build::kCrashReportDsn);
  if (!dsn) return stop_start_up(dsn.error());
  (void)release;

  auto env = platform::UserEnvironment::from_process();
  auto log_base = platform::log_base(env);
  if (!log_base)
    return stop_start_up("error while running application: no home folder for the log");
  auto logger = log::make_app_logger(*log_base / std::string(build::kAppIdentifier));
  if (!logger) return stop_start_up("error while running application: " + logger.error());
  log::install(*logger);

  AppState state;

  std::string thread_error;
  auto manifest = settings::make_manifest_on_large_stack(&thread_error);
  if (!manifest) return stop_start_up(thread_error);

  prefs::Preferences preferences(platform::config_base(env), manifest->app_identifier);

  // A command line that names a subcommand, asks for help or cannot be parsed is answered
  // here, before any display connection, tray icon or server exists.
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = cli::parse_command_line(
      *manifest->settings_for("cli"),
      cli::ProgramInfo{manifest->package.name, manifest->package.version.to_string()}, args);
  if (auto status = cli::handle_cli(parsed, preferences, std::cout, std::cerr)) return *status;

  return shell::run_tray_app(argc, argv,
                             shell::TrayAppParts{state, *manifest, preferences, env, args});
}

}  // namespace vellomire
