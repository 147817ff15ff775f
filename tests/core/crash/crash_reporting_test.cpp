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

// Key "testkey", the receiver's port and project 42; the tests expect posts to /api/42/envelope/
// and that key in the x-sentry-auth header.
std::string dsn_for(std::uint16_t port) {
  return "http://testkey@127.0.0.1:" + std::to_string(port) + "/42";
}

// The parse result is dereferenced twice, once through the result and once through the value it
// holds, so the DSN must parse here; app version is none and the report folder is empty.
CrashReportingOptions options_for(std::uint16_t port) {
  return CrashReportingOptions{**parse_crash_report_dsn(dsn_for(port)),
                               "vellomire-desktop@0.1.0",
                               "desktop",
                               std::nullopt,
                               2000ms,
                               "",
                               30s};
}

CrashReportingOptions options_for(const HttpReceiver& receiver) {
  return options_for(receiver.port());
}

// The envelope body is a header line, then an item header line, then the event JSON; the event is
// parsed from just past the second newline.
json event_of(const HttpReceiver::Request& request) {
  const std::string& body = request.body;
  auto second = body.find('\n', body.find('\n') + 1);
  return json::parse(body.substr(second + 1));
}

}  // namespace
}  // namespace vellomire::crash

// Outside the reporter's namespace, as the app's own callers are.
namespace vellomire::caller {
// Kept out of the crash namespace, and noinline with an empty asm volatile after the call so that
// this frame stays on the stack and shows up by name in the reported trace.
__attribute__((noinline)) void fail_fatally_from_here(const std::string& message) {
  crash::report_fatal_error("setup: Failed to spawn sidecar", message);
  asm volatile("");  // keeps this frame: no tail call
}
}  // namespace vellomire::caller

namespace vellomire::crash {
namespace {

using caller::fail_fatally_from_here;

// report_fatal_error posts at once: the requests are read right after the call, without waiting.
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
  // Any frame whose function name contains the caller's name is enough.
  bool named = false;
  for (const auto& frame : event["exception"]["values"][0]["stacktrace"]["frames"])
    named =
        named || frame.value("function", "").find("fail_fatally_from_here") != std::string::npos;
  EXPECT_TRUE(named) << event.dump(2);
}

// The step becomes the exception type and the message its value; app_version leaves release as it
// was and goes into both a tag and the app context.
TEST(CrashReporting, AFatalErrorIsGroupedByItsStepAndCarriesTheVersionAndItsObjects) {
  HttpReceiver receiver;
  auto options = options_for(receiver);
  options.app_version = "2026.45.0";
  auto client = CrashReporting::start(options);
  ASSERT_TRUE(client);
  fail_fatally_from_here("Failed to setup app: Failed to spawn sidecar: gone");
  auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1u);
  const json event = event_of(requests[0]);
  const json& exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "setup: Failed to spawn sidecar");
  EXPECT_EQ(exception["value"], "Failed to setup app: Failed to spawn sidecar: gone");
  EXPECT_EQ(event["release"], "vellomire-desktop@0.1.0");
  EXPECT_EQ(event["tags"]["app_version"], "2026.45.0");
  EXPECT_EQ(event["contexts"]["app"]["app_version"], "2026.45.0");

  // This test binary is the app's own object; the reporter's frames above it are not.
  const json& frames = exception["stacktrace"]["frames"];
  ASSERT_FALSE(frames.empty());
  bool caller_in_app = false;
  for (const auto& frame : frames) {
    const std::string function = frame.value("function", "");
    // The reporter's own frames must not be marked in_app, while the caller's frame must be.
    if (function.starts_with("vellomire::crash::report_fatal")) {
      EXPECT_FALSE(frame["in_app"]);
    }
    if (function.find("fail_fatally_from_here") != std::string::npos)
      caller_in_app = frame["in_app"].get<bool>();
  }
  EXPECT_TRUE(caller_in_app) << frames.dump(2);

  // Every object that holds a frame, with its build id as the service wants it.
  const json& images = event["debug_meta"]["images"];
  ASSERT_FALSE(images.empty()) << event.dump(2);
  bool own = false;
  for (const auto& image : images) {
    EXPECT_EQ(image["type"], "elf");
    EXPECT_FALSE(image["code_id"].get<std::string>().empty());
    // 36 characters is the hyphenated UUID form, e.g. 8-4-4-4-12 hex digits plus four hyphens.
    EXPECT_EQ(image["debug_id"].get<std::string>().size(), 36u);
    EXPECT_TRUE(image["image_addr"].get<std::string>().starts_with("0x"));
    EXPECT_GT(image["image_size"].get<std::uint64_t>(), 0u);
    // The test binary itself, found through /proc/self/exe, must be among the listed images.
    own = own || image["code_file"] == fs::read_symlink("/proc/self/exe").string();
  }
  EXPECT_TRUE(own) << images.dump(2);
}

// Cuts at the first ": " and keeps the text before it; with no separator the whole text is kept,
// and a 300-character text is cut to 100.
TEST(LeadingClause, IsTheFixedWordsBeforeTheCause) {
  EXPECT_EQ(leading_clause("Failed to spawn sidecar: No such file: x"), "Failed to spawn sidecar");
  EXPECT_EQ(leading_clause("no cause"), "no cause");
  EXPECT_EQ(leading_clause(std::string(300, 'a')).size(), 100u);
}

// The second call sends nothing, so only "first" arrives.
TEST(CrashReporting, OnlyTheFirstFatalFailureIsReported) {
  HttpReceiver receiver;
  auto client = CrashReporting::start(options_for(receiver));
  ASSERT_TRUE(client);
  report_fatal_error("first_step", "first");
  report_fatal_error("second_step", "second");
  auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(event_of(requests[0])["message"]["formatted"], "first");
}

// While the first client lives, a second start fails without replacing it; once the first is
// destroyed at the end of the block, a report sends nothing.
TEST(CrashReporting, OneClientPerProcessAndNothingIsSentWithoutOne) {
  HttpReceiver receiver;
  {
    auto client = CrashReporting::start(options_for(receiver));
    ASSERT_TRUE(client);
    EXPECT_FALSE(CrashReporting::start(options_for(receiver)));
    // The refused second one left the first in charge.
    report_fatal_error("step", "still reported");
    EXPECT_EQ(receiver.requests().size(), 1u);
  }
  report_fatal_error("step", "after the client ended");
  EXPECT_EQ(receiver.requests().size(), 1u);
}

// The receiver takes the request but never replies; the call returns after the 300ms flush
// timeout, and the request is still counted.
TEST(CrashReporting, AReceiverThatNeverAnswersIsGivenUpOnAfterTheFlushTimeOut) {
  HttpReceiver receiver(HttpReceiver::Answer::Never);
  auto options = options_for(receiver);
  options.flush_timeout = 300ms;
  auto client = CrashReporting::start(options);
  ASSERT_TRUE(client);
  report_fatal_error("step", "nobody listens");
  EXPECT_EQ(receiver.requests().size(), 1u);
}

// The port is taken from a receiver that is already gone, so nothing listens on it; the report
// fails without writing anything to standard error.
TEST(CrashReporting, AnUnreachableServiceIsDroppedSilently) {
  std::uint16_t closed_port = 0;
  {
    HttpReceiver gone;
    closed_port = gone.port();
  }
  CrashReportingOptions options{
      **parse_crash_report_dsn("http://k@127.0.0.1:" + std::to_string(closed_port) + "/1"),
      "r",
      "e",
      std::nullopt,
      2000ms,
      "",
      30s};
  auto client = CrashReporting::start(options);
  ASSERT_TRUE(client);
  testing::internal::CaptureStderr();
  report_fatal_error("step", "into the void");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Options for `receiver` whose report folder in `dir` holds one saved report of a SIGSEGV.
CrashReportingOptions with_a_saved_report(const HttpReceiver& receiver, const test::TempDir& dir) {
  // One saved report of signal 11 in the folder's own text format; the event sent for it is
  // expected to read "SIGSEGV".
  fs::create_directories(dir / "crash-reports");
  test::write_file(dir.path() / "crash-reports" / "1767225600-42.crash",
                   "vellomire crash report 1\nsignal 11\ntime 1767225600\nrelease "
                   "vellomire-desktop@0.1.0\nenvironment desktop\nframes\n0x10\nmaps\n");
  auto options = options_for(receiver);
  options.report_folder = dir / "crash-reports";
  return options;
}

TEST(CrashReporting, SavedReportsAreSentFromTheFolderOnceTheInstanceAsks) {
  HttpReceiver receiver;
  test::TempDir dir;
  auto options = with_a_saved_report(receiver, dir);
  auto client = CrashReporting::start(options);
  ASSERT_TRUE(client);
  // A start that is no instance (a command line, a second start) leaves them where they are.
  EXPECT_EQ(fs::directory_iterator(dir / "crash-reports")->path().filename(),
            "1767225600-42.crash");
  (*client)->send_saved_reports();
  // Unlike report_fatal_error, saved reports are not known to be sent by the time the call
  // returns, so the test waits up to 30s for the request.
  ASSERT_TRUE(receiver.wait_for(1, 30s));
  EXPECT_EQ(event_of(receiver.requests()[0])["message"]["formatted"], "SIGSEGV");
  // Deleted once the answer is in.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Polls every 10ms until the folder is empty or 30s have passed.
  while (!fs::is_empty(dir / "crash-reports") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fs::is_empty(dir / "crash-reports"));
}

// Quitting right after a saved report went out: an answer on its way is waited for (the report
// is gone, never sent twice), a service that does not answer is not (the report keeps its try).
TEST(CrashReportingSavedReports, AQuitLetsAnAnsweredSendFinishAndCutsASilentOneShort) {
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answers" : "never answers");
    HttpReceiver receiver(answers ? HttpReceiver::Answer::Accepted : HttpReceiver::Answer::Never);
    test::TempDir dir;
    auto options = with_a_saved_report(receiver, dir);
    auto client = CrashReporting::start(options);
    ASSERT_TRUE(client);
    (*client)->send_saved_reports();
    ASSERT_TRUE(receiver.wait_for(1, 30s));
    // Destroying the client stands for quitting right after the saved report went out.
    client->reset();
    if (answers) {
      EXPECT_TRUE(fs::is_empty(dir / "crash-reports"));
    } else {
      EXPECT_EQ(fs::directory_iterator(dir / "crash-reports")->path().filename(),
                "1767225600-42.crash");
    }
  }
}

struct StartCase {
  const char* name;
  std::string dsn;
  bool starts;
  bool client;
};

class StartCrashReporting : public testing::TestWithParam<StartCase> {};

// An empty DSN succeeds with a null client and makes no folder; a malformed one fails with
// "invalid value for DSN" and leaves the directory empty; a valid one yields a client and creates
// crash-reports.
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

// noinline keeps both throwing frames; an exception leaving the noexcept function calls
// std::terminate.
[[noreturn]] __attribute__((noinline)) void throw_boom() {
  throw std::runtime_error("boom");
}

__attribute__((noinline)) void throw_past_noexcept() noexcept {
  throw_boom();
}

// Runs in a forked child because std::terminate ends the process; the parent checks the signal and
// what the receiver got.
TEST(CrashReportingTerminate, AnUncaughtExceptionIsReportedOnceThenTheProcessAborts) {
  test::TempDir dir;
  const fs::path folder = dir / "crash-reports";
  // The child is forked before the receiver's thread exists and learns its port through a
  // pipe: a child forked beside a running thread can inherit a lock that thread held (the
  // allocator's, under AddressSanitizer) and hang on it.
  int port_pipe[2];
  ASSERT_EQ(::pipe(port_pipe), 0);
  pid_t pid = ::fork();
  // The child reads the port, turns off core dumps so the abort writes none, and exits with 91 or
  // 90 on setup failures so they differ from a crash; _exit(0) is reached only if the throw
  // returned.
  if (pid == 0) {
    ::close(port_pipe[1]);
    std::uint16_t port = 0;
    if (::read(port_pipe[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) ::_exit(91);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    auto options = options_for(port);
    options.report_folder = folder;
    auto client = CrashReporting::start(options);
    if (!client) ::_exit(90);
    throw_past_noexcept();
    ::_exit(0);
  }
  ::close(port_pipe[0]);
  // The receiver is made only after the fork, so the child never shares its thread.
  HttpReceiver receiver;
  const std::uint16_t port = receiver.port();
  EXPECT_EQ(::write(port_pipe[1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(port_pipe[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child must end by SIGABRT from the abort after terminate, not by exiting.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1u);
  const json event = event_of(requests[0]);
  EXPECT_EQ(event["message"]["formatted"], "uncaught exception of type std::runtime_error: boom");
  EXPECT_EQ(event["exception"]["values"][0]["mechanism"]["type"], "terminate");
  // Grouped by the exception's type; its own words are the value.
  EXPECT_EQ(event["exception"]["values"][0]["type"], "std::runtime_error");
  EXPECT_EQ(event["exception"]["values"][0]["value"], "boom");
  // The abort that follows leaves no second report on disk.
  EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace vellomire::crash
