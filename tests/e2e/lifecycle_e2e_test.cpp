// The built app as a whole, headless: start-up, supervision of the real server, exit paths.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <regex>
#include <sstream>

#include "app_env.hpp"
#include "support/busy_loops.hpp"

namespace vellomire::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes the server's pid from the first "Shutting down Vellomire server (pid N)..." line in the
// output, so "(pid 4242)..." gives 4242. Output without that line gives nullopt.
std::optional<long> server_pid(const std::string& out) {
  static const std::regex shutting(R"(Shutting down Vellomire server \(pid (\d+)\)\.\.\.)");
  std::smatch m;
  if (std::regex_search(out, m, shutting)) return std::stol(m[1]);
  return std::nullopt;
}

// Signal 0 sends nothing and only checks the pid. The process counts as gone only when the call
// fails with ESRCH, so a refusal such as EPERM still counts as present.
bool process_gone(long pid) {
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Makes 100 checks 50 ms apart, so it gives up after about 5 s.
bool eventually_gone(long pid) {
  for (int i = 0; i < 100; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Each parameter is a signal number with a printable name; the name labels the instantiated case.
class HeadlessApp : public testing::TestWithParam<std::pair<int, const char*>> {};

TEST_P(HeadlessApp, StartsSupervisesAndLeavesInOrderOnSignal) {
  auto [signo, name] = GetParam();
  AppHome home;
  Subprocess app({app_executable()}, home.env());
  // Start-up counts as done only once this line reaches standard output within kStartUp. On
  // timeout, both outputs are printed to explain why.
  ASSERT_TRUE(app.wait_for_stdout("[sidecar] Vellomire server started successfully", kStartUp))
      << app.out() << app.err();
  EXPECT_NE(app.out().find(
                "[WARN][vellomire_desktop_lib] No display available; running without a tray icon"),
            std::string::npos)
      << app.out();
  EXPECT_NE(app.out().find("[INFO][sidecar] Starting Vellomire server sidecar on port "),
            std::string::npos);

  // The command line answers while this instance runs, and starts nothing.
  auto cli = run_to_end({app_executable(), "feature", "mcp"}, home.env());
  // This run is a separate process beside the running instance. It must answer and exit 0 instead
  // of handing over or starting a second server.
  EXPECT_EQ(cli.status, 0);
  EXPECT_EQ(cli.out, "disabled\n");

  app.send_signal(signo);
  // The status is empty if the app has not exited within 40 s, and the assertion below stops the
  // test there.
  auto status = app.wait(40s);
  ASSERT_TRUE(status) << "app did not leave after " << name;
  EXPECT_EQ(*status, 0) << app.out() << app.err();
  auto out = app.out();
  // The server's pid is known only from the shutdown line, so the check that it is gone depends on
  // the app logging that line before it exits.
  auto pid = server_pid(out);
  ASSERT_TRUE(pid) << out;
  EXPECT_NE(out.find("[INFO][sidecar] Vellomire server stopped"), std::string::npos) << out;
  EXPECT_NE(out.find("[INFO][sidecar] Intentional shutdown, not restarting"), std::string::npos)
      << out;
  // A stop that the app asked for must not go down the supervisor's restart path.
  EXPECT_EQ(out.find("Restarting in 2 seconds..."), std::string::npos) << out;
  EXPECT_TRUE(eventually_gone(*pid));
  // Everything on standard output is also in the log file.
  EXPECT_EQ(read_file(home.log_file()), out);
}

// One case per signal, each named after its signal through the name generator below.
INSTANTIATE_TEST_SUITE_P(Signals, HeadlessApp,
                         testing::Values(std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"},
                                         std::pair{SIGHUP, "SIGHUP"}),
                         [](const auto& param_info) {
                           // Test names must be plain identifiers, which "SIGTERM", "SIGINT" and
                           // "SIGHUP" are.
                           return std::string(param_info.param.second);
                         });

// Without a display the app supervises from the core alone: neither the shell module nor any Qt
// library is ever mapped, whatever says there is no display (nothing set, an X display nobody
// serves, the user's own offscreen platform).
struct NoDisplay {
  const char* name;
  // Overrides laid over the home's environment, one variable at a time.
  EnvChanges env;
};

// Lets gtest print the parameter by its name instead of by its bytes.
void PrintTo(const NoDisplay& c, std::ostream* os) {
  *os << c.name;
}

class HeadlessWithoutQt : public testing::TestWithParam<NoDisplay> {};

std::string unserved_x_display() {
  // Counts up from 77 past every display that has an X socket. If X77 and X78 exist, the result is
  // ":79".
  int n = 77;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) ++n;
  return ":" + std::to_string(n);
}

TEST_P(HeadlessWithoutQt, MapsNoQtLibraryAndNotTheShell) {
  AppHome home;
  EnvChanges env = home.env();
  // A parameter entry replaces the home's value for the same variable.
  for (const auto& [name, value] : GetParam().env) env[name] = value;
  Subprocess app({app_executable()}, env);
  ASSERT_TRUE(app.wait_for_stdout("[sidecar] Vellomire server listening on", kStartUp))
      << app.out() << app.err();
  EXPECT_NE(app.out().find("No display available; running without a tray icon"), std::string::npos)
      << app.out();
  // The maps must be read while the app is still alive, so this comes before the signal.
  const std::string maps = read_file("/proc/" + std::to_string(app.pid()) + "/maps");
  // The maps must show the app's own executable; otherwise the absence checks below would prove
  // nothing.
  ASSERT_NE(maps.find("vellomire-desktop"), std::string::npos) << maps;
  EXPECT_EQ(maps.find("libQt6"), std::string::npos) << maps;
  EXPECT_EQ(maps.find(shell_module().filename().string()), std::string::npos) << maps;
  app.send_signal(SIGTERM);
  EXPECT_EQ(app.wait(40s), 0) << app.out() << app.err();
  EXPECT_NE(app.out().find("[INFO][sidecar] Vellomire server stopped"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Environments, HeadlessWithoutQt,
    testing::Values(NoDisplay{"NothingSet", {}},
                    NoDisplay{"AnXDisplayNobodyServes", {{"DISPLAY", unserved_x_display()}}},
                    NoDisplay{"TheUsersOffscreenPlatform", {{"QT_QPA_PLATFORM", "offscreen"}}}),
    [](const auto& p) { return std::string(p.param.name); });

// The last lines of a stop, as both outputs must show them.
std::vector<std::string> stop_course(const std::string& out) {
  // Matches a sidecar record at any of the three levels. Group 2 is the message text after the
  // tags.
  static const std::regex record(R"(\]\[(INFO|WARN|ERROR)\]\[sidecar\] (.*))");
  std::vector<std::string> course;
  std::istringstream in(out);
  std::string line;
  bool stopping = false;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, record)) continue;
    const std::string text = m[2];
    // Recording starts at the first "Shutting down" record, so course[0] is that record.
    // "Vellomire server stopping" records are skipped wherever they fall, so their timing cannot
    // shift the indexes checked below.
    if (text.starts_with("Shutting down Vellomire server")) stopping = true;
    if (stopping && !text.starts_with("Vellomire server stopping")) course.push_back(text);
  }
  return course;
}

TEST(HeadlessAppStart, UnderLoadAStopAlwaysLeavesTheSameRecordsInTheSameOrderInBothOutputs) {
  // Two busy loops keep the CPU loaded so that any ordering race between the outputs has a chance
  // to show.
  BusyLoops load(2);
  for (int round = 0; round < 12; ++round) {
    AppHome home;
    Subprocess app({app_executable()}, home.env());
    ASSERT_TRUE(app.wait_for_stdout("Vellomire server listening on", kStartUp))
        << app.out() << app.err();
    app.send_signal(SIGTERM);
    ASSERT_EQ(app.wait(40s), 0) << app.out() << app.err();
    const std::string out = app.out();
    const auto pid = server_pid(out);
    ASSERT_TRUE(pid) << out;
    const auto course = stop_course(out);
    // The four records, in order: shutting down, process terminated, intentional shutdown, server
    // stopped.
    ASSERT_EQ(course.size(), 4u) << out;
    EXPECT_EQ(course[1], "Process " + std::to_string(*pid) + " terminated with code: Some(0)");
    EXPECT_EQ(course[2], "Intentional shutdown, not restarting") << "round " << round << "\n"
                                                                 << out;
    EXPECT_EQ(course[3], "Vellomire server stopped") << "round " << round << "\n" << out;
    // The log file must equal standard output byte for byte in every round.
    EXPECT_EQ(read_file(home.log_file()), out) << "round " << round;
  }
}

TEST(HeadlessAppStart, VersionFlagStartsTheApp) {
  AppHome home;
  // "--version" does not print and quit here; the app still starts its server.
  Subprocess app({app_executable(), "--version"}, home.env());
  ASSERT_TRUE(app.wait_for_stdout("Vellomire server started successfully", kStartUp))
      << app.out() << app.err();
  app.send_signal(SIGTERM);
  EXPECT_EQ(app.wait(40s), 0);
}

TEST(HeadlessAppStart, AStandardOutputNobodyReadsDoesNotEndTheApp) {
  AppHome home;
  // Nobody reads the app's standard output, so progress is followed in the log file instead.
  Subprocess app({app_executable()}, home.env(), Subprocess::Stdout::Unread);
  const auto deadline = std::chrono::steady_clock::now() + kStartUp;
  while (read_file(home.log_file()).find("Vellomire server started successfully") ==
         std::string::npos) {
    // The log is polled every 50 ms until the start-up deadline.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << app.err();
    std::this_thread::sleep_for(50ms);
  }
  app.send_signal(SIGTERM);
  EXPECT_EQ(app.wait(40s), 0) << app.err();
  EXPECT_NE(read_file(home.log_file()).find("[INFO][sidecar] Vellomire server stopped"),
            std::string::npos);
}

TEST(HeadlessAppStart, AKilledAppLeavesNoServerRunningAfterTwoSeconds) {
  // The orphaned server becomes our child, so that its end can be reaped and timed here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  AppHome home;
  Subprocess app({app_executable()}, home.env());
  ASSERT_TRUE(app.wait_for_stdout("Vellomire server listening on", kStartUp)) << app.out();
  // Once the server is listening, the app must have exactly one child, which is the server.
  const auto servers = children_of(app.pid());
  ASSERT_EQ(servers.size(), 1u);
  const pid_t server = servers.front();

  app.send_signal(SIGKILL);
  // The helper reports death by a signal as 128 plus the signal number.
  ASSERT_EQ(app.wait(10s), 128 + SIGKILL);
  // This relies on the subreaper set above. The server must end by itself (WIFEXITED, not by a
  // signal) within 2 s.
  const auto status = reap_child_within(server, 2s);
  ASSERT_TRUE(status) << "the server still ran 2 s after the app was killed";
  EXPECT_TRUE(WIFEXITED(*status));
}

TEST(HeadlessAppStart, MissingServerFailsTheSetUp) {
  AppHome home;
  // Moved elsewhere, the bundle finds its shell beside the executable; the server is missing.
  auto lonely = bundle_without_server(home, app_executable());
  // Set-up failure must end the app within 60 s with status 1 and the spawn error on standard
  // error.
  auto r = run_to_end({lonely.string()}, home.env(), 60s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Failed to setup app: Failed to spawn sidecar: "), std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("Vellomire server started successfully"), std::string::npos);
}

// A bundle that lost its shell module still supervises its server, and says what is missing.
TEST(HeadlessAppStart, MissingShellLeavesTheServerRunningAndTheCommandLineWorking) {
  AppHome home;
  // The bundle holds only the transfer module and the server, so the shell cannot be loaded.
  auto lonely = bundle_of(home, app_executable(), {VELLOMIRE_TRANSFER_MODULE, "vellomire-server"});
  Subprocess app({lonely.string()}, home.env());
  ASSERT_TRUE(app.wait_for_stdout(kStarted, kStartUp)) << app.out() << app.err();
  const std::string why =
      "[WARN][vellomire_desktop_lib] The tray icon cannot be shown even with a display: cannot "
      "load the shell: ";
  const auto at = app.out().find(why);
  ASSERT_NE(at, std::string::npos) << app.out();
  const std::string rest = app.out().substr(at + why.size());
  // The warning line itself must name the shell's file. The text after the prefix is cut at the
  // first newline, so a later line cannot satisfy the check.
  EXPECT_NE(rest.substr(0, rest.find('\n')).find(shell_module().filename().string()),
            std::string::npos)
      << app.out();

  // The command line must still answer from the reduced bundle while its instance runs.
  auto cli = run_to_end({lonely.string(), "channel"}, home.env());
  EXPECT_EQ(cli.status, 0) << cli.err;
  EXPECT_EQ(cli.out, "stable\n");

  app.send_signal(SIGTERM);
  EXPECT_EQ(app.wait(40s), 0) << app.out() << app.err();
}

}  // namespace
}  // namespace vellomire::test
