// An update's probation: the record that the new version and the watcher race to take, the
// watcher itself over real child processes, and the clean-up of what installations left.
#include "core/updates/flow/probation.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/crash/crash_reporting.hpp"
#include "core/updates/flow/release_updater.hpp"
#include "core/updates/flow/rollback_report.hpp"
#include "support/http_receiver.hpp"
#include "support/recording_log.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace vellomire::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Swaps by three renames: enough for folders of a test.
class RenameOps : public BundleOps {
 public:
  std::error_code exchange(const fs::path& a, const fs::path& b) override {
    ++exchanges;
    std::error_code ec;
    fs::rename(a, a.string() + ".spare", ec);
    if (!ec) fs::rename(b, a, ec);
    if (!ec) fs::rename(a.string() + ".spare", b, ec);
    return ec;
  }
  std::error_code rename(const fs::path& from, const fs::path& to) override {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  }
  Result<> privileged_replace(const fs::path&, const fs::path&, const fs::path&, bool) override {
    return fail("not here");
  }
  void touch(const fs::path&) override {}
  int exchanges = 0;
};

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

class Probation : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bundle);
    test::write_file(bundle / "which", "new");
    fs::create_directories(record.previous);
    test::write_file(record.previous / "which", "old");
    ASSERT_TRUE(write_probation(state.path(), record));
  }
  ProbationWatch watch(std::chrono::milliseconds limit = 60s) {
    ProbationWatch w;
    w.record = record;
    w.state_folder = state.path();
    w.limit = limit;
    w.stop_wait = 5s;
    w.look_interval = 10ms;
    w.ops = &ops;
    w.take_instance_back = [this] { ++instance_taken_back; };
    return w;
  }
  std::string failed_version() const {
    const auto path = state / std::string(kFailedVersionFile);
    return fs::exists(path) ? test::read_file(path) : std::string();
  }

  test::RecordingLog log;
  test::TempDir dir;
  test::TempDir state;
  fs::path bundle = dir / "Vellomire";
  ProbationRecord record{"2026.46.0",
                         "2026.45.0",
                         bundle,
                         dir / ".Vellomire.update-abc123/bundle",
                         dir / ".Vellomire.update-abc123",
                         ::getpid()};
  RenameOps ops;
  int instance_taken_back = 0;
};

TEST_F(Probation, TheRecordReadsBackAsWritten) {
  auto parsed = parse_probation(format_probation(record));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->version, record.version);
  EXPECT_EQ(parsed->previous_version, record.previous_version);
  EXPECT_EQ(parsed->bundle, record.bundle);
  EXPECT_EQ(parsed->previous, record.previous);
  EXPECT_EQ(parsed->staging, record.staging);
  EXPECT_EQ(parsed->watcher, record.watcher);
  EXPECT_FALSE(parse_probation("{}"));
  EXPECT_FALSE(parse_probation("not json"));
}

// A new version that ends before its server answered (a shell module that does not load, a
// crash): the previous bundle goes back, the failed version is remembered and named at Error.
TEST_F(Probation, ANewVersionThatEndsIsRolledBack) {
  const pid_t child = spawn({"/bin/sh", "-c", "exit 3"});
  EXPECT_EQ(watch_new_version(watch(), child), ProbationOutcome::RolledBack);
  EXPECT_EQ(test::read_file(bundle / "which"), "old");
  EXPECT_FALSE(fs::exists(record.staging));
  EXPECT_EQ(failed_version(), "2026.46.0\n");
  EXPECT_EQ(instance_taken_back, 1);
  EXPECT_FALSE(fs::exists(state / std::string(kProbationFile)));
  EXPECT_FALSE(fs::exists(state / std::string(kRollbackFile)));
  const auto records = log.records("updater");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().level, log::Level::Error);
  EXPECT_EQ(records.front().message,
            "Version 2026.46.0 ended before its server started; putting back version 2026.45.0");
}

// One that runs on without its server answering is told to end, then rolled back.
TEST_F(Probation, ANewVersionWhoseServerNeverAnswersIsEndedAndRolledBack) {
  const pid_t child = spawn({"/bin/sleep", "600"});
  EXPECT_EQ(watch_new_version(watch(200ms), child), ProbationOutcome::RolledBack);
  EXPECT_NE(::kill(child, 0), 0);  // ended and reaped
  EXPECT_EQ(test::read_file(bundle / "which"), "old");
  EXPECT_EQ(failed_version(), "2026.46.0\n");
  EXPECT_TRUE(log.records("updater").front().message.starts_with(
      "Version 2026.46.0 did not start its server within 0s"));
}

// One that takes the record first (its server answered) keeps the update, even when it ends
// right after.
TEST_F(Probation, ANewVersionThatClaimsTheRecordKeepsTheUpdate) {
  const auto file = (state / std::string(kProbationFile)).string();
  const pid_t child = spawn({"/bin/rm", "--", file});
  EXPECT_EQ(watch_new_version(watch(), child), ProbationOutcome::Started);
  EXPECT_EQ(test::read_file(bundle / "which"), "new");
  EXPECT_EQ(ops.exchanges, 0);
  EXPECT_EQ(failed_version(), "");
  int status = 0;
  ::waitpid(child, &status, 0);
}

// The new version, once its server answers: ends the probation and removes the previous
// bundle; after a power cut any start does the same. Nothing while a live watcher rolls back.
TEST_F(Probation, SettlingKeepsTheUpdateAndRemovesOnlyOurLeftovers) {
  fs::create_directories(dir / ".Vellomire.update-old999");
  test::write_file(dir / ".Vellomire.update-old999" / std::string(kStagingMarker),
                   std::string(kStagingMarkerText));
  // The user's own folder of that name: no marker, in no record.
  fs::create_directories(dir / ".Vellomire.update-mine");
  test::write_file(dir / ".Vellomire.update-mine/photo", "the user's");
  fs::create_directories(dir / "elsewhere");
  test::write_file(dir / "elsewhere/keep", "x");
  fs::create_symlink(dir / "elsewhere", dir / ".Vellomire.update-link");
  test::write_file(dir / ".Vellomire.update-file", "a file, not a folder of ours");
  fs::create_directories(dir / ".Other.update-abc");
  test::write_file(dir / "notes.txt", "the user's");

  auto ended = settle_after_start(bundle, state.path());
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->version, "2026.46.0");
  EXPECT_FALSE(fs::exists(record.staging));
  EXPECT_FALSE(fs::exists(dir / ".Vellomire.update-old999"));
  EXPECT_EQ(test::read_file(dir / ".Vellomire.update-mine/photo"), "the user's");
  EXPECT_TRUE(fs::exists(dir / ".Vellomire.update-link"));
  EXPECT_TRUE(fs::exists(dir / "elsewhere/keep"));
  EXPECT_TRUE(fs::exists(dir / ".Vellomire.update-file"));
  EXPECT_TRUE(fs::exists(dir / ".Other.update-abc"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_EQ(test::read_file(bundle / "which"), "new");
  EXPECT_FALSE(fs::exists(state / std::string(kProbationFile)));
}

TEST_F(Probation, SettlingLeavesTheFilesToAWatcherThatRollsBack) {
  // The watcher runs the replaced bundle's executable, which lies in the staging folder.
  fs::copy_file("/bin/sleep", record.previous / "sleep");
  const pid_t watcher = spawn({(record.previous / "sleep").string(), "600"});
  record.watcher = watcher;
  fs::remove(state / std::string(kProbationFile));
  test::write_file(state / std::string(kRollbackFile), format_probation(record));
  EXPECT_TRUE(runs_our_executable(watcher, record));
  EXPECT_FALSE(settle_after_start(bundle, state.path()));
  EXPECT_TRUE(fs::exists(record.previous / "which"));
  ::kill(watcher, SIGKILL);
  int status = 0;
  ::waitpid(watcher, &status, 0);

  // A rollback whose watcher is gone (a power cut) is over, and so is one whose pid now names
  // a process that is not this app (init, this test).
  for (const pid_t pid : {pid_t{0x3ffffff0}, pid_t{1}, ::getpid()}) {
    SCOPED_TRACE(pid);
    fs::create_directories(record.previous);
    record.watcher = pid;
    EXPECT_FALSE(runs_our_executable(pid, record));
    test::write_file(state / std::string(kRollbackFile), format_probation(record));
    EXPECT_FALSE(settle_after_start(bundle, state.path()));
    EXPECT_FALSE(fs::exists(record.staging));
    EXPECT_FALSE(fs::exists(state / std::string(kRollbackFile)));
  }
}

// The previous bundle removed while the new version was on probation: nothing can be put back.
// The new version stays in place (one that still runs is left running), and the user is told
// at Error what happened and what to do.
TEST_F(Probation, APreviousBundleThatIsGoneIsNamedAndTheNewVersionStays) {
  struct Case {
    const char* name;
    std::vector<std::string> child;
    std::chrono::milliseconds limit;
    std::string how;
  };
  const Case cases[] = {
      {"ended", {"/bin/sh", "-c", "exit 3"}, 60s, "ended before its server started"},
      {"still running", {"/bin/sleep", "600"}, 200ms, "has not started its server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    ASSERT_TRUE(write_probation(state.path(), record));
    fs::remove_all(record.staging);
    const pid_t child = spawn(c.child);
    EXPECT_EQ(watch_new_version(watch(c.limit), child), ProbationOutcome::RollbackFailed);
    EXPECT_EQ(test::read_file(bundle / "which"), "new");
    EXPECT_EQ(ops.exchanges, 0);
    EXPECT_EQ(instance_taken_back, 0);
    EXPECT_EQ(failed_version(), "");
    // The record stays: a new version whose server answers later still ends its probation.
    EXPECT_TRUE(fs::exists(state / std::string(kProbationFile)));
    EXPECT_EQ(
        log.records("updater"),
        (std::vector<test::LogRecord>{
            {log::Level::Error, "updater",
             "Version 2026.46.0 " + c.how +
                 ", and the previous version 2026.45.0 is gone, so it cannot be put back; "
                 "version 2026.46.0 stays in place at " +
                 bundle.string() + ". Download and install a release again to repair the app"}}));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
  }
}

struct RollbackCase {
  const char* name;
  std::vector<std::string> child;
  std::chrono::milliseconds limit;
  std::string reason;  // in the message
  std::string reason_tag;
};

// A rollback reaches the crash-report service as one event of its own: kept in the folder of
// saved reports by the watcher, sent by the version put back once it runs as the instance.
TEST_F(Probation, ARollbackIsReportedOnceWithBothVersionsAndTheReason) {
  const std::vector<RollbackCase> cases{
      {"exit",
       {"/bin/sh", "-c", "exit 3"},
       60s,
       "it exited with status 3 before its server answered",
       "exited"},
      {"signal",
       {"/bin/sh", "-c", "kill -SEGV $$"},
       60s,
       "it was killed by SIGSEGV before its server answered",
       "signal"},
      {"no answer", {"/bin/sleep", "600"}, 1s, "its server did not answer within 1s", "no_answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HttpReceiver receiver;
    test::TempDir logs;
    const auto folder = logs / "crash-reports";
    auto dsn = crash::parse_crash_report_dsn(
        "http://key@127.0.0.1:" + std::to_string(receiver.port()) + "/7");
    ASSERT_TRUE(dsn && *dsn);
    crash::CrashReportingOptions options{.dsn = **dsn,
                                         .release = "vellomire-desktop@0.1.0",
                                         .environment = "desktop",
                                         .report_folder = folder,
                                         .app_version = "2026.45.0"};
    auto client = crash::CrashReporting::start(options);
    ASSERT_TRUE(client) << client.error();

    fs::remove_all(dir.path());
    SetUp();
    auto watching = watch(c.limit);
    watching.platform = "linux-x86_64";
    watching.keep_event = [&client](crash::CrashReport event) {
      return (*client)->save_event(std::move(event));
    };
    EXPECT_EQ(watch_new_version(watching, spawn(c.child)), ProbationOutcome::RolledBack);
    ASSERT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    (*client)->send_saved_reports();
    ASSERT_TRUE(receiver.wait_for(1, 30s));
    const auto requests = receiver.requests();
    const auto& body = requests.at(0).body;
    const auto event = nlohmann::json::parse(body.substr(body.find('\n', body.find('\n') + 1)));
    EXPECT_EQ(event["message"]["formatted"],
              "Update to version 2026.46.0 was rolled back to version 2026.45.0 on linux-x86_64: " +
                  c.reason);
    EXPECT_EQ(event["exception"]["values"][0]["type"], "UpdateRolledBack");
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["tags"]["update_version"], "2026.46.0");
    EXPECT_EQ(event["tags"]["previous_version"], "2026.45.0");
    EXPECT_EQ(event["tags"]["rollback_reason"], c.reason_tag);
    EXPECT_EQ(event["tags"]["platform"], "linux-x86_64");
    EXPECT_EQ(event["tags"]["app_version"], "2026.45.0");
    client->reset();
    EXPECT_EQ(receiver.requests().size(), 1u);
  }
}

// Without crash reporting (an empty connection string) a rollback keeps nothing and says
// nothing of it.
TEST_F(Probation, ARollbackWithoutCrashReportingKeepsNoReport) {
  EXPECT_EQ(watch_new_version(watch(), spawn({"/bin/sh", "-c", "exit 1"})),
            ProbationOutcome::RolledBack);
  for (const auto& r : log.records()) EXPECT_EQ(r.message.find("report"), std::string::npos);
}

}  // namespace
}  // namespace vellomire::updates
