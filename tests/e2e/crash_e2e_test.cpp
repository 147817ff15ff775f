// Crash reports of the built app, received by a local HTTP server. The app here is the
// crash-test variant (crash_test_main.cpp): the shipped libraries with a connection string the
// test names and a fault on SIGUSR2.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "app_env.hpp"
#include "support/http_receiver.hpp"

namespace vellomire::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::string crash_test_app() {
  return (fs::path(VELLOMIRE_CRASH_TEST_BUNDLE_DIR) / "vellomire-desktop").string();
}

std::string dsn_for(const HttpReceiver& receiver) {
  return "http://testkey@127.0.0.1:" + std::to_string(receiver.port()) + "/42";
}

EnvChanges env_with_dsn(const AppHome& home, const std::string& dsn) {
  EnvChanges env = home.env();
  env["VELLOMIRE_TEST_CRASH_REPORT_DSN"] = dsn;
  env["no_proxy"] = "127.0.0.1";
  return env;
}

fs::path crash_folder(const AppHome& home) {
  return home.log_dir() / "crash-reports";
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  return out;
}

json event_of(const HttpReceiver::Request& request) {
  const std::string& body = request.body;
  auto second = body.find('\n', body.find('\n') + 1);
  return json::parse(body.substr(second + 1));
}

// A bundle holding the app and its shell alone: the server cannot be started, the set-up fails.
fs::path bundle_without_server(const AppHome& home) {
  return bundle_without_server(home, crash_test_app());
}

class CrashReports : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Crashed apps write no core files; an orphaned server becomes our child to be reaped.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  AppHome home;
};

TEST_F(CrashReports, ASetUpFailureArrivesBeforeTheAppExits) {
  HttpReceiver receiver;
  auto r = run_to_end({bundle_without_server(home).string()}, env_with_dsn(home, dsn_for(receiver)),
                      kStartUp);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Failed to setup app: Failed to spawn sidecar: "), std::string::npos)
      << r.err;
  // Read at once: the app waited for the receiver's answer before it ended.
  auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/42/envelope/");
  EXPECT_NE(request.headers.at("x-sentry-auth").find("sentry_key=testkey"), std::string::npos);
  const json event = event_of(request);
  EXPECT_TRUE(event["message"]["formatted"].get<std::string>().starts_with(
      "Failed to setup app: Failed to spawn sidecar: "))
      << event.dump(2);
  EXPECT_EQ(event["release"], "vellomire-desktop@0.1.0");
  EXPECT_EQ(event["environment"], "desktop");
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_FALSE(event["contexts"]["os"]["name"].get<std::string>().empty());
  EXPECT_FALSE(event["contexts"]["device"]["arch"].get<std::string>().empty());
  EXPECT_FALSE(event["exception"]["values"][0]["stacktrace"]["frames"].empty());
  // Log records are not forwarded: one report, nothing else.
  EXPECT_TRUE(names_in(crash_folder(home)).empty());
}

// The report goes through the transfer module; without it the report is lost as to a server
// that cannot be reached, and the failure ends the app as it always does.
TEST_F(CrashReports, ASetUpFailureWithoutTheTransferModuleEndsAsUsualAndSendsNothing) {
  HttpReceiver receiver;
  const auto app = bundle_without_server(home);
  fs::remove(app.parent_path() / VELLOMIRE_TRANSFER_MODULE);
  auto r = run_to_end({app.string()}, env_with_dsn(home, dsn_for(receiver)), kStartUp);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Failed to setup app: Failed to spawn sidecar: "), std::string::npos)
      << r.err;
  EXPECT_TRUE(receiver.requests().empty());
  EXPECT_TRUE(names_in(crash_folder(home)).empty());
}

TEST_F(CrashReports, AReceiverThatNeverAnswersDelaysTheExitByAboutTwoSeconds) {
  HttpReceiver receiver(HttpReceiver::Answer::Never);
  Subprocess app({bundle_without_server(home).string()}, env_with_dsn(home, dsn_for(receiver)));
  ASSERT_TRUE(receiver.wait_for(1, kStartUp)) << app.err();
  ASSERT_EQ(app.wait(30s), 1);
  // From the report's arrival to the end of the process: the 2 s the app waits for an answer
  // that never comes, and its ordinary exit.
  const auto delay = std::chrono::steady_clock::now() - receiver.requests().at(0).arrived;
  EXPECT_GT(delay, 1500ms);
  EXPECT_LT(delay, 3000ms);
}

TEST_F(CrashReports, AMalformedConnectionStringStopsStartUpBeforeAnythingElse) {
  auto r = run_to_end({crash_test_app()}, env_with_dsn(home, "https://no-key-here/1"), kStartUp);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "invalid value for DSN\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(home.log_dir()));
}

struct CrashCase {
  const char* name;
  bool from_hook;  // a real fault inside the app, or SIGSEGV sent from outside
};

void PrintTo(const CrashCase& c, std::ostream* os) {
  *os << c.name;
}

class SegfaultReports : public CrashReports, public testing::WithParamInterface<CrashCase> {
 protected:
  // Starts the app, crashes it once its server runs, and checks that the server goes too.
  void crash_app(const EnvChanges& env) {
    Subprocess app({crash_test_app()}, env);
    ASSERT_TRUE(app.wait_for_stdout("Vellomire server listening on", kStartUp))
        << app.out() << app.err();
    const auto servers = children_of(app.pid());
    ASSERT_EQ(servers.size(), 1u);
    const pid_t server = servers.front();

    app.send_signal(GetParam().from_hook ? SIGUSR2 : SIGSEGV);
    ASSERT_EQ(app.wait(20s), 128 + SIGSEGV) << app.err();

    // The server watches its owner and ends on its own once the app is gone.
    ASSERT_TRUE(reap_child_within(server, 5s)) << "the server outlived the crashed app";
  }
};

TEST_P(SegfaultReports, AreWrittenToDiskAndArriveAtTheNextStartOnce) {
  HttpReceiver receiver;
  const auto env = env_with_dsn(home, dsn_for(receiver));
  crash_app(env);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(receiver.requests().empty()) << "a dying process sends nothing";
  const auto saved = names_in(crash_folder(home));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(saved[0].ends_with(".crash")) << saved[0];

  {
    Subprocess app({crash_test_app()}, env);
    ASSERT_TRUE(receiver.wait_for(1, kStartUp)) << app.out() << app.err();
    ASSERT_TRUE(app.wait_for_stdout("Vellomire server started successfully", kStartUp));
    app.send_signal(SIGTERM);
    ASSERT_EQ(app.wait(40s), 0) << app.err();
  }
  EXPECT_TRUE(names_in(crash_folder(home)).empty());

  auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/42/envelope/");
  const json event = event_of(requests[0]);
  EXPECT_EQ(event["message"]["formatted"], "SIGSEGV");
  EXPECT_EQ(event["release"], "vellomire-desktop@0.1.0");
  EXPECT_EQ(event["environment"], "desktop");
  const json& exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "SIGSEGV");
  EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["number"], SIGSEGV);
  EXPECT_FALSE(event["contexts"]["os"]["name"].get<std::string>().empty());
  EXPECT_FALSE(event["contexts"]["device"]["arch"].get<std::string>().empty());
  const json& frames = exception["stacktrace"]["frames"];
  ASSERT_FALSE(frames.empty());
  if (GetParam().from_hook) {
    // The next start has the same binary, so the faulting function has its name.
    bool named = false;
    for (const auto& frame : frames)
      named = named || frame.value("function", "").find("fault_on_request") != std::string::npos;
    EXPECT_TRUE(named) << frames.dump(2);
  }

  // The report went once: a third start has nothing left to send.
  Subprocess again({crash_test_app()}, env);
  ASSERT_TRUE(again.wait_for_stdout("Vellomire server started successfully", kStartUp));
  again.send_signal(SIGTERM);
  ASSERT_EQ(again.wait(40s), 0);
  EXPECT_EQ(receiver.requests().size(), 1u);
}

TEST_P(SegfaultReports, WithAnEmptyConnectionStringNothingIsWrittenOrSent) {
  crash_app(env_with_dsn(home, ""));
  if (HasFatalFailure()) return;
  EXPECT_FALSE(fs::exists(crash_folder(home)));
}

INSTANTIATE_TEST_SUITE_P(Causes, SegfaultReports,
                         testing::Values(CrashCase{"FaultInsideTheApp", true},
                                         CrashCase{"SignalFromOutside", false}),
                         [](const auto& p) { return std::string(p.param.name); });

// A desktop for the tray app: an X server (Xvfb) and a private session bus, both ended with it.
struct Desktop {
  std::optional<Subprocess> x;
  std::optional<Subprocess> bus;
  std::string display;
  std::string bus_address;

  static bool available() {
    return ::access("/usr/bin/Xvfb", X_OK) == 0 && ::access("/usr/bin/dbus-daemon", X_OK) == 0;
  }
  Desktop() {
    // -noreset, as a desktop session's server behaves: one whose last client leaves would reset,
    // failing the next start's connection while it does.
    x.emplace(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
                                       "1024x768x24", "-nolisten", "tcp", "-noreset"},
              EnvChanges{});
    if (x->wait_for_stdout("\n", kStartUp)) display = ":" + first_line(x->out());
    bus.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                         "--print-address"},
                EnvChanges{});
    if (bus->wait_for_stdout("\n", kStartUp)) bus_address = first_line(bus->out());
  }
  [[nodiscard]] bool ready() const { return display.size() > 1 && !bus_address.empty(); }
  void add_to(EnvChanges& env) const {
    env["DISPLAY"] = display;
    env["DBUS_SESSION_BUS_ADDRESS"] = bus_address;
  }
  static std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }
};

bool ends_with_name(const std::string& path, const std::string& name) {
  return path == name || path.ends_with("/" + name);
}

// A tray app whose event loop runs on a display is killed by SIGSEGV; the next start sends the
// report with the frames of the shell module (and of Qt) named, and the build ids the service
// needs to find the debug files of the objects that were not.
TEST_F(CrashReports, ATrayAppKilledInItsEventLoopIsReportedWithNamedFramesAndBuildIds) {
  if (!Desktop::available()) GTEST_SKIP() << "needs Xvfb and dbus-daemon";
  Desktop desktop;
  ASSERT_TRUE(desktop.ready()) << desktop.x->err() << desktop.bus->err();
  HttpReceiver receiver;
  auto env = env_with_dsn(home, dsn_for(receiver));
  desktop.add_to(env);
  {
    Subprocess app({crash_test_app()}, env);
    ASSERT_TRUE(app.wait_for_stdout("Vellomire server started successfully", kStartUp))
        << app.out() << app.err();
    ASSERT_EQ(app.out().find("running without a tray icon"), std::string::npos) << app.out();
    const auto servers = children_of(app.pid());
    // From outside, to the process: its main thread, waiting in the event loop, takes it.
    app.send_signal(SIGSEGV);
    ASSERT_EQ(app.wait(20s), 128 + SIGSEGV) << app.err();
    for (pid_t server : servers) reap_child_within(server, 5s);
  }
  EXPECT_TRUE(receiver.requests().empty());

  Subprocess again({crash_test_app()}, env);
  ASSERT_TRUE(receiver.wait_for(1, kStartUp)) << again.out() << again.err();
  ASSERT_TRUE(again.wait_for_stdout("Vellomire server started successfully", kStartUp));
  again.send_signal(SIGTERM);
  ASSERT_EQ(again.wait(40s), 0) << again.err();

  const json event = event_of(receiver.requests().at(0));
  EXPECT_EQ(event["tags"]["app_version"], "2026.45.0");
  EXPECT_EQ(event["contexts"]["app"]["app_version"], "2026.45.0");
  const json& exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "SIGSEGV");
  const json& frames = exception["stacktrace"]["frames"];
  bool shell_named = false, qt_named = false, shell_in_app = false;
  for (const auto& frame : frames) {
    const std::string package = frame.value("package", "");
    const bool named = !frame.value("function", "").empty();
    if (ends_with_name(package, VELLOMIRE_SHELL_MODULE)) {
      shell_named = shell_named || named;
      shell_in_app = shell_in_app || frame.value("in_app", false);
    }
    if (package.find("libQt6Core") != std::string::npos) qt_named = qt_named || named;
  }
  EXPECT_TRUE(shell_named) << frames.dump(2);
  EXPECT_TRUE(shell_in_app) << frames.dump(2);
  EXPECT_TRUE(qt_named) << frames.dump(2);

  std::map<std::string, std::string> build_ids;
  for (const auto& image : event["debug_meta"]["images"]) {
    EXPECT_EQ(image["type"], "elf");
    EXPECT_EQ(image["debug_id"].get<std::string>().size(), 36u) << image.dump();
    build_ids[fs::path(image["code_file"].get<std::string>()).filename().string()] =
        image["code_id"].get<std::string>();
  }
  EXPECT_EQ(build_ids["vellomire-desktop"].size(), 40u) << event["debug_meta"].dump(2);
  EXPECT_EQ(build_ids[VELLOMIRE_SHELL_MODULE].size(), 40u) << event["debug_meta"].dump(2);
}

const char* const kSavedReport =
    "vellomire crash report 1\nsignal 11\ntime 1767225600\nrelease vellomire-desktop@0.1.0\n"
    "environment desktop\nversion 2026.45.0\nframes\n0x1234\nmaps\n";

void save_report(const fs::path& folder, const std::string& name, const std::string& text) {
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all);
  write_file(folder / name, text);
}

// Starts the app headless, lets it come up (and `while_running` happen) and quits it as a
// session would.
void run_instance_once(const EnvChanges& env, const std::function<void()>& while_running = {}) {
  Subprocess app({crash_test_app()}, env);
  ASSERT_TRUE(app.wait_for_stdout("Vellomire server started successfully", kStartUp))
      << app.out() << app.err();
  if (while_running) while_running();
  app.send_signal(SIGTERM);
  ASSERT_EQ(app.wait(40s), 0) << app.err();
}

TEST_F(CrashReports, CommandLineRunsNeverTouchSavedReportsOnlyTheInstanceSendsThem) {
  save_report(crash_folder(home), "1767225600-42.crash", kSavedReport);
  {
    HttpReceiver slow(HttpReceiver::Answer::Never);
    const auto env = env_with_dsn(home, dsn_for(slow));
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"channel"}, {"channel", "canary"}, {"feature", "mcp"}, {"channel"}}) {
      std::vector<std::string> argv{crash_test_app()};
      argv.insert(argv.end(), args.begin(), args.end());
      auto r = run_to_end(argv, env, kStartUp);
      EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_TRUE(slow.requests().empty());
    // No try used up: the report keeps its first name.
    EXPECT_EQ(names_in(crash_folder(home)), std::vector<std::string>{"1767225600-42.crash"});
  }
  HttpReceiver receiver;
  // A Quit before the send is done would rightly keep the report for the next start.
  run_instance_once(env_with_dsn(home, dsn_for(receiver)),
                    [&] { EXPECT_TRUE(receiver.wait_for(1, kStartUp)); });
  if (HasFatalFailure()) return;
  ASSERT_EQ(receiver.requests().size(), 1u);
  EXPECT_EQ(event_of(receiver.requests()[0])["exception"]["values"][0]["type"], "SIGSEGV");
  EXPECT_TRUE(names_in(crash_folder(home)).empty());
}

TEST_F(CrashReports, AnInstanceThatQuitsWhileSendingKeepsTheTryAndDoesNotWait) {
  // A huge report (near the 8 MB a file may have) to a receiver that never answers: Quit comes
  // while the send is under way.
  std::string text =
      "vellomire crash report 1\nsignal 11\ntime 1767225600\nrelease r\nenvironment e\nframes\n";
  while (text.size() < 6 * 1024 * 1024) text += "0x7f0000001234\n";
  text += "maps\n";
  for (int i = 0; i < 20000; ++i)
    text += fmt::format("{:x}-{:x} r-xp 00000000 fe:01 {} /lib/l{}.so\n", 0x10000 + i * 0x2000,
                        0x11000 + i * 0x2000, i + 1, i);
  save_report(crash_folder(home), "1767225600-42.crash", text);
  HttpReceiver slow(HttpReceiver::Answer::Never);
  const auto env = env_with_dsn(home, dsn_for(slow));
  Subprocess app({crash_test_app()}, env);
  ASSERT_TRUE(slow.wait_for(1, kStartUp)) << app.out() << app.err();
  ASSERT_TRUE(app.wait_for_stdout("Vellomire server started successfully", kStartUp));
  app.send_signal(SIGTERM);
  ASSERT_EQ(app.wait(40s), 0) << app.err();
  // Bounded: a few hundred frames, not millions.
  EXPECT_LT(slow.requests().at(0).body.size(), 256u * 1024);
  EXPECT_EQ(names_in(crash_folder(home)), std::vector<std::string>{"1767225600-42.crash"});
}

TEST_F(CrashReports, ALinkedReportFolderLeavesTheFilesBehindItAlone) {
  const fs::path theirs = home.root.path() / "theirs";
  fs::create_directories(theirs);
  fs::permissions(theirs, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  write_file(theirs / "1767225600-42.crash", kSavedReport);
  write_file(theirs / "1767225600-43.crash.3", kSavedReport);
  fs::create_directories(home.log_dir());
  fs::create_directory_symlink(theirs, crash_folder(home));
  HttpReceiver receiver;
  const auto env = env_with_dsn(home, dsn_for(receiver));
  auto r = run_to_end({crash_test_app(), "channel"}, env, kStartUp);
  EXPECT_EQ(r.status, 0) << r.err;
  run_instance_once(env);
  EXPECT_TRUE(receiver.requests().empty());
  EXPECT_EQ(names_in(theirs).size(), 2u);
  EXPECT_TRUE(fs::exists(theirs / "1767225600-43.crash.3"));
  EXPECT_EQ(fs::status(theirs).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(CrashReports, DifferentStartUpFailuresAreDifferentKinds) {
  HttpReceiver receiver;
  // No server in the bundle.
  auto missing = run_to_end({bundle_without_server(home).string()},
                            env_with_dsn(home, dsn_for(receiver)), kStartUp);
  EXPECT_EQ(missing.status, 1);
  // A log folder that cannot be one.
  AppHome other;
  fs::create_directories(other.log_dir().parent_path());
  write_file(other.log_dir(), "a file");
  auto unusable = run_to_end({crash_test_app()}, env_with_dsn(other, dsn_for(receiver)), kStartUp);
  EXPECT_EQ(unusable.status, 1);

  auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 2u);
  const json first = event_of(requests[0])["exception"]["values"][0];
  const json second = event_of(requests[1])["exception"]["values"][0];
  EXPECT_EQ(first["type"], "setup: Failed to spawn sidecar");
  EXPECT_EQ(second["type"], "install_logger");
  EXPECT_TRUE(first["value"].get<std::string>().starts_with("Failed to setup app: "));
  EXPECT_TRUE(second["value"].get<std::string>().starts_with("error while running application"))
      << second.dump();
}

TEST_F(CrashReports, AnotherInstanceThatDoesNotAnswerIsAPlainErrorExitNotAReport) {
  // The lock is held (here, by the test) and nobody listens on the socket.
  fs::create_directories(home.log_dir());
  const fs::path lock_file = home.log_dir() / "instance.lock";
  const int held = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  HttpReceiver receiver;
  auto r = run_to_end({crash_test_app()}, env_with_dsn(home, dsn_for(receiver)), 120s);
  ::close(held);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Vellomire is already running and does not answer"), std::string::npos)
      << r.err;
  EXPECT_TRUE(receiver.requests().empty());
}

TEST_F(CrashReports, WithAnEmptyConnectionStringASetUpFailureSendsNothing) {
  HttpReceiver receiver;
  auto r = run_to_end({bundle_without_server(home).string()}, env_with_dsn(home, ""), kStartUp);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Failed to setup app: Failed to spawn sidecar: "), std::string::npos);
  EXPECT_TRUE(receiver.requests().empty());
  EXPECT_FALSE(fs::exists(crash_folder(home)));
}

}  // namespace
}  // namespace vellomire::test
