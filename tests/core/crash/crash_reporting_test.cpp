// The client against a real local receiver.
#include "core/crash/crash_reporting.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "support/http_receiver.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::crash {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::HttpReceiver;

std::string dsn_for(const HttpReceiver& receiver) {
  return "http://testkey@127.0.0.1:" + std::to_string(receiver.port()) + "/42";
}

CrashReportingOptions options_for(const HttpReceiver& receiver) {
  return CrashReportingOptions{**parse_crash_report_dsn(dsn_for(receiver)),
                               "vellomire-desktop@0.1.0", "desktop", std::nullopt, 2000ms};
}

json event_of(const HttpReceiver::Request& request) {
  const std::string& body = request.body;
  auto second = body.find('\n', body.find('\n') + 1);
  return json::parse(body.substr(second + 1));
}

__attribute__((noinline)) void fail_fatally_from_here(const std::string& message) {
  report_fatal_error(message);
  asm volatile("");  // keeps this frame: no tail call
}

TEST(CrashReporting, AFatalErrorIsPostedAsAnEnvelopeBeforeTheCallReturns) {
  HttpReceiver receiver;
  auto client = CrashReporting::start(options_for(receiver));
  ASSERT_TRUE(client) << client.error();
  fail_fatally_from_here("Failed to setup app: Failed to spawn sidecar: gone");
  // No waiting: the call returns once the receiver has answered.
  auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/42/envelope/");
  EXPECT_EQ(r.headers.at("content-type"), "application/x-sentry-envelope");
  EXPECT_EQ(r.headers.at("x-sentry-auth"),
            "Sentry sentry_version=7, sentry_client=vellomire-desktop@0.1.0, sentry_key=testkey");
  const json event = event_of(r);
  EXPECT_EQ(event["message"]["formatted"], "Failed to setup app: Failed to spawn sidecar: gone");
  EXPECT_EQ(event["release"], "vellomire-desktop@0.1.0");
  EXPECT_EQ(event["environment"], "desktop");
  EXPECT_FALSE(event["contexts"]["os"]["name"].get<std::string>().empty());
  EXPECT_FALSE(event["contexts"]["device"]["arch"].get<std::string>().empty());
  bool named = false;
  for (const auto& frame : event["exception"]["values"][0]["stacktrace"]["frames"])
    named =
        named || frame.value("function", "").find("fail_fatally_from_here") != std::string::npos;
  EXPECT_TRUE(named) << event.dump(2);
}

TEST(CrashReporting, OnlyTheFirstFatalFailureIsReported) {
  HttpReceiver receiver;
  auto client = CrashReporting::start(options_for(receiver));
  ASSERT_TRUE(client);
  report_fatal_error("first");
  report_fatal_error("second");
  auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(event_of(requests[0])["message"]["formatted"], "first");
}

TEST(CrashReporting, OneClientPerProcessAndNothingIsSentWithoutOne) {
  HttpReceiver receiver;
  {
    auto client = CrashReporting::start(options_for(receiver));
    ASSERT_TRUE(client);
    EXPECT_FALSE(CrashReporting::start(options_for(receiver)));
    // The refused second one left the first in charge.
    report_fatal_error("still reported");
    EXPECT_EQ(receiver.requests().size(), 1u);
  }
  report_fatal_error("after the client ended");
  EXPECT_EQ(receiver.requests().size(), 1u);
}

TEST(CrashReporting, AReceiverThatNeverAnswersIsGivenUpOnAfterTheFlushTimeOut) {
  HttpReceiver receiver(HttpReceiver::Answer::Never);
  auto options = options_for(receiver);
  options.flush_timeout = 300ms;
  auto client = CrashReporting::start(options);
  ASSERT_TRUE(client);
  report_fatal_error("nobody listens");
  EXPECT_EQ(receiver.requests().size(), 1u);
}

TEST(CrashReporting, AnUnreachableServiceIsDroppedSilently) {
  std::uint16_t closed_port = 0;
  {
    HttpReceiver gone;
    closed_port = gone.port();
  }
  CrashReportingOptions options{
      **parse_crash_report_dsn("http://k@127.0.0.1:" + std::to_string(closed_port) + "/1"), "r",
      "e", std::nullopt, 2000ms};
  auto client = CrashReporting::start(options);
  ASSERT_TRUE(client);
  testing::internal::CaptureStderr();
  report_fatal_error("into the void");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(CrashReporting, SavedReportsAreSentFromTheFolderAtStart) {
  HttpReceiver receiver;
  test::TempDir dir;
  fs::create_directories(dir / "crash-reports");
  test::write_file(dir.path() / "crash-reports" / "1767225600-42.crash",
                   "vellomire crash report 1\nsignal 11\ntime 1767225600\nrelease "
                   "vellomire-desktop@0.1.0\nenvironment desktop\nframes\n0x10\nmaps\n");
  auto options = options_for(receiver);
  options.report_folder = dir / "crash-reports";
  auto client = CrashReporting::start(options);
  ASSERT_TRUE(client);
  ASSERT_TRUE(receiver.wait_for(1, 30s));
  EXPECT_EQ(event_of(receiver.requests()[0])["message"]["formatted"], "SIGSEGV");
  // Deleted once the answer is in.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::is_empty(dir / "crash-reports") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fs::is_empty(dir / "crash-reports"));
}

struct StartCase {
  const char* name;
  std::string dsn;
  bool starts;
  bool client;
};

class StartCrashReporting : public testing::TestWithParam<StartCase> {};

TEST_P(StartCrashReporting, ChecksTheConnectionStringFirst) {
  test::TempDir dir;
  auto started = start_crash_reporting(GetParam().dsn, dir.path());
  ASSERT_EQ(started.has_value(), GetParam().starts);
  if (!started) {
    EXPECT_EQ(started.error(), "invalid value for DSN");
    EXPECT_TRUE(fs::is_empty(dir.path()));
    return;
  }
  EXPECT_EQ(*started != nullptr, GetParam().client);
  EXPECT_EQ(fs::is_directory(dir / "crash-reports"), GetParam().client);
}

INSTANTIATE_TEST_SUITE_P(Dsns, StartCrashReporting,
                         testing::Values(StartCase{"Empty", "", true, false},
                                         StartCase{"Malformed", "https://host/1", false, false},
                                         StartCase{"Valid", "http://k@127.0.0.1:9/1", true, true}),
                         [](const auto& p) { return std::string(p.param.name); });

[[noreturn]] __attribute__((noinline)) void throw_boom() {
  throw std::runtime_error("boom");
}

__attribute__((noinline)) void throw_past_noexcept() noexcept {
  throw_boom();
}

TEST(CrashReportingTerminate, AnUncaughtExceptionIsReportedOnceThenTheProcessAborts) {
  HttpReceiver receiver;
  test::TempDir dir;
  const fs::path folder = dir / "crash-reports";
  pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    auto options = options_for(receiver);
    options.report_folder = folder;
    auto client = CrashReporting::start(options);
    if (!client) ::_exit(90);
    throw_past_noexcept();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1u);
  const json event = event_of(requests[0]);
  EXPECT_EQ(event["message"]["formatted"], "uncaught exception of type std::runtime_error: boom");
  EXPECT_EQ(event["exception"]["values"][0]["mechanism"]["type"], "terminate");
  // The abort that follows leaves no second report on disk.
  EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace vellomire::crash
