// Crash reports of the built app, received by a local HTTP server. The app here is the
// crash-test variant (crash_test_main.cpp): the shipped libraries with a connection string the
// test names and a fault on SIGUSR2.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "app_env.hpp"
#include "support/http_receiver.hpp"

namespace vellomire::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kStartUp = 60s;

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
