#include "app/run.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/run_loop.hpp"
#include "app/run_parts.hpp"
#include "app/shell_module.hpp"
#include "core/cli/handle_cli.hpp"
#include "core/cli/parser.hpp"
#include "core/crash/crash_reporting.hpp"
#include "core/logging/app_logger.hpp"
#include "core/logging/error_reporter.hpp"
#include "core/logging/log.hpp"
#include "core/prefs/pref_file.hpp"
#include "core/prefs/preferences.hpp"
#include "core/settings/build_settings.hpp"
#include "core/settings/crash_report_dsn.hpp"
#include "core/settings/manifest.hpp"
#include "core/settings/release_name.hpp"
#include "core/state/app_state.hpp"
#include "core/updates/flow/probation.hpp"
#include "core/updates/transport/fetch_child.hpp"
#include "platform/display_probe.hpp"
#include "platform/own_executable.hpp"
#include "platform/process_io.hpp"
#include "platform/single_instance.hpp"
#include "platform/user_folders.hpp"

// Start-up runs without Qt: the command line is answered and a second start is handed to the
// running instance before anything maps a Qt library or needs a display. Each step is one small
// function, in the order they run.
namespace vellomire {
namespace {

int exit_with_error(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  return 1;
}

// A fatal start-up failure: reported under the name of the step that failed, which tells
// failures apart.
int stop_start_up(std::string_view step, const std::string& message) {
  crash::report_fatal_error(step, message);
  return exit_with_error(message);
}

// Standard output may be a pipe whose reader goes away (a terminal closed, `| head`): a log line
// must then fail as a write, not end the app and leave its server unsupervised.
void ignore_broken_pipes() {
  std::signal(SIGPIPE, SIG_IGN);
}

// Crash reporting comes first: a malformed connection string stops the app before anything
// else happens. Reports of fatal signals wait for the next start beside the log. The release
// name is fixed for the life of the process; the client, which carries it, is held until `run`
// ends.
Result<std::unique_ptr<crash::CrashReporting>> start_crash_reporting(
    const platform::UserEnvironment& env) {
  (void)settings::release_name();
  auto log_base = platform::log_base(env);
  std::optional<std::filesystem::path> log_folder;
  if (log_base) log_folder = *log_base / std::string(build::kAppIdentifier);
  return crash::start_crash_reporting(build::crash_report_dsn(), log_folder);
}

Result<> install_logger(const platform::UserEnvironment& env) {
  auto log_base = platform::log_base(env);
  if (!log_base) return fail("error while running application: no home folder for the log");
  log::AppLoggerOptions log_options;
  log_options.open_console = platform::open_console_output;
  log_options.rename_no_replace = platform::rename_no_replace;
  log_options.report_error = log::make_console_reporter(platform::open_console_output(2));
  auto logger =
      log::make_app_logger(*log_base / std::string(build::kAppIdentifier), std::move(log_options));
  if (!logger) return fail("error while running application: " + logger.error());
  log::install(*logger);
  return {};
}

// A command line that names a subcommand, asks for help or cannot be parsed is answered here,
// before any display connection, tray icon or server exists. None: start the tray app.
std::optional<int> answer_command_line(int argc, char** argv, const settings::Manifest& manifest,
                                       const prefs::Preferences& preferences) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = cli::parse_command_line(
      *manifest.settings_for("cli"),
      cli::ProgramInfo{manifest.package.name, manifest.package.version.to_string()}, args);
  return cli::handle_cli(parsed, preferences, std::cout, std::cerr);
}

// One tray app per user: this start becomes the instance, or hands "open" to the one that runs
// and ends with `exit_status`. Without either, it cannot tell and runs as before, unguarded.
struct InstanceOutcome {
  std::optional<platform::SoleInstance> sole;
  std::optional<int> exit_status;
};

InstanceOutcome become_the_instance(const platform::UserEnvironment& env,
                                    const settings::Manifest& manifest) {
  auto claim = platform::claim_single_instance(env, manifest.app_identifier);
  if (!claim) {
    if (claim.error().kind == platform::ClaimError::NoAnswer)
      // Another instance runs: an ordinary refusal, not a failure of this app.
      return {std::nullopt, exit_with_error("Vellomire is already running and does not answer: " +
                                            claim.error().message)};
    // Nothing tells whether another instance runs: starting beats refusing to.
    log::warn(log::kDefaultTarget, "Could not check for a running instance: {}",
              claim.error().message);
    return {};
  }
  if (auto* handed = std::get_if<platform::HandedOver>(&*claim)) {
    log::info(log::kDefaultTarget, "Vellomire is already running (pid {}); asked it to open",
              handed->pid);
    return {std::nullopt, 0};
  }
  auto& sole = std::get<platform::SoleInstance>(*claim);
  if (sole.lock_error)
    log::warn(log::kDefaultTarget, "Running without the instance lock: {}", *sole.lock_error);
  if (sole.listener_error)
    log::warn(log::kDefaultTarget, "Later starts cannot reach this instance: {}",
              *sole.listener_error);
  else
    log::info(log::kDefaultTarget, "Later starts reach this instance through {}",
              sole.socket_file.string());
  return {std::move(sole), std::nullopt};
}

// Whether a display answers, asked before anything of Qt is loaded. Which Qt plugins exist only
// the shell can tell: a Wayland display counts here, and the shell, should its Wayland plugin be
// missing, runs without a tray icon as before.
bool no_display(const platform::DisplayEnvironment& display_env,
                const platform::DisplayProbes& probes) {
  platform::DisplayProbes asked = probes;
  asked.wayland_plugin_installed = [] { return true; };
  return platform::choose_display(display_env, asked).headless;
}

// Whether this run is a new version on probation after an update: its record names a watcher
// (the version before, waiting to put itself back) that still runs this app. A record left by a
// power cut names none, or a pid that another program has taken since.
bool on_probation(const platform::UserEnvironment& env, const settings::Manifest& manifest) {
  // The state folder: the log's, where the updater keeps the record.
  auto base = platform::log_base(env);
  if (!base) return false;
  auto text = prefs::read_small_file(
      *base / manifest.app_identifier / std::string(updates::kProbationFile), 64 * 1024);
  if (!text) return false;
  auto record = updates::parse_probation(*text);
  return record && updates::runs_our_executable(record->watcher, *record);
}

// The shell module cannot be loaded. Usually the run goes on without a tray icon: the server
// matters more. A new version on probation ends instead, as a release that is broken, so that
// the version before comes back whole.
std::optional<int> refuse_on_probation(const platform::UserEnvironment& env,
                                       const settings::Manifest& manifest,
                                       const std::string& error) {
  if (!on_probation(env, manifest)) return std::nullopt;
  return stop_start_up("load_tray_app", "error while running application: " + error);
}

// Start-up and, unless the command line was answered or another instance took the start, the
// run loop: the tray app's, or without a display the core's own.
int run_app(int argc, char** argv) {
  // Before anything is opened: a closed standard descriptor would otherwise be taken by the
  // first file opened, such as the log.
  platform::attach_closed_standard_descriptors();
  ignore_broken_pipes();
  auto env = platform::UserEnvironment::from_process();
  auto crash_reporting = start_crash_reporting(env);
  if (!crash_reporting) return exit_with_error(crash_reporting.error());

  if (auto installed = install_logger(env); !installed)
    return stop_start_up("install_logger", installed.error());

  AppState state;

  std::string thread_error;
  auto manifest = settings::make_manifest_on_large_stack(&thread_error, crash::report_fatal_error);
  if (!manifest) return stop_start_up("make_manifest_on_large_stack", thread_error);

  prefs::Preferences preferences(platform::config_base(env), manifest->app_identifier);
  if (auto status = answer_command_line(argc, argv, *manifest, preferences)) return *status;

  auto instance = become_the_instance(env, *manifest);
  if (instance.exit_status) return *instance.exit_status;

  auto executable = platform::own_executable();
  if (!executable)
    return stop_start_up("own_executable",
                         "error while running application: " + executable.error());

  const auto display_env = platform::DisplayEnvironment::from_process();
  const auto display_probes = platform::system_display_probes();
  const app::RunParts parts{state,       *manifest,      preferences,
                            env,         *executable,    instance.sole ? &*instance.sole : nullptr,
                            display_env, display_probes, crash_reporting->get()};
  // As the process got it, before Qt removes its own options from argv: a restart passes it on.
  const std::vector<std::string> args(argv, argv + argc);

  if (no_display(display_env, display_probes)) {
    // Supervision alone needs no Qt: the shell module is never loaded, only looked for. A
    // bundle that lost it still runs its server, and says what is broken.
    if (auto shell = app::check_shell_module(*executable); !shell) {
      if (auto status = refuse_on_probation(env, *manifest, shell.error())) return *status;
      log::warn(log::kDefaultTarget, "The tray icon cannot be shown even with a display: {}",
                shell.error());
    }
    // Only the instance sends what crashed runs left.
    if (*crash_reporting) (*crash_reporting)->send_saved_reports();
    return app::run_loop(app::make_headless_shell(), parts, args);
  }

  auto make_tray_shell = app::load_tray_shell(*executable);
  if (!make_tray_shell) {
    // A shell module that is missing, broken, or whose libraries do not fit (another Qt) takes
    // the tray icon away, not the server: the run goes on without Qt, and says why.
    if (auto status = refuse_on_probation(env, *manifest, make_tray_shell.error())) return *status;
    if (*crash_reporting) (*crash_reporting)->send_saved_reports();
    return app::run_loop(
        app::make_headless_shell("Running without a tray icon: " + make_tray_shell.error()), parts,
        args);
  }
  // Only the instance sends what crashed runs left, and only now that the shell module is
  // loaded: frames in it are named by this process.
  if (*crash_reporting) (*crash_reporting)->send_saved_reports();

  const shell::TrayShellParts tray_parts{*manifest, env, *executable, display_env, display_probes};
  // Qt keeps `argc` and `argv`: this frame lasts until the run has ended.
  std::unique_ptr<LoopShell> shell((*make_tray_shell)(&argc, argv, &tray_parts));
  // Qt found no display it can open after all: the run goes on without Qt.
  if (!shell) shell = app::make_headless_shell();
  return app::run_loop(std::move(shell), parts, args);
}

}  // namespace

void run(int argc, char** argv) {
  // The child of one update transfer, started by the app itself: nothing of the app starts.
  if (updates::started_as_fetch_child(argc, argv))
    std::_Exit(updates::serve_fetch_child(STDIN_FILENO, STDOUT_FILENO));
  const int status = run_app(argc, argv);
  // All of ours has ended: after a run loop the server stopped, the instance lock let go and
  // crash reporting stopped; after an answer on the command line nothing else began. What
  // remains is Qt's teardown, which the tray app leaves undone, and the libraries' static
  // destructors: nothing that outlives the process, and for a command-line answer a good part
  // of its time. The log file is written unbuffered; the standard streams are flushed here.
  std::cout.flush();
  std::fflush(nullptr);
  // The logger goes first: its file target takes a last look at the path, so that lines
  // written into a log someone deleted since the last look reach the new one.
  log::install(nullptr);
  std::_Exit(status);
}

}  // namespace vellomire
