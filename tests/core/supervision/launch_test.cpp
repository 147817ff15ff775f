// The launch with the reference server: port choice, environment, the slot, and its records.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "core/supervision/port_choice.hpp"
#include "core/supervision/sidecar.hpp"
#include "core/unique_fd.hpp"
#include "harness.hpp"

// GCC announces AddressSanitizer with __SANITIZE_ADDRESS__, clang through __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELLOMIRE_CLANG_ASAN 1
#endif
#endif

namespace vellomire::supervision {
namespace {

using test::hold_port;
using test::kLongWait;
using test::kStarted;
using test::LogRecord;
using test::reported_env;
using test::ScopedEnv;
using test::SupervisionHarness;
using Level = log::Level;

// The number in this text follows the port wait limit in seconds (a 1s limit gives "after 1s", as
// the last test shows), so this exact form expects the 5 second limit that quick_timings keeps.
constexpr std::string_view kWarning = "Port 8030 unavailable after 5s, assigning random port";

// Linear scan that matches level and exact text together; an empty list gives false.
bool has_record(const std::vector<LogRecord>& records, Level level, std::string_view message) {
  for (const auto& r : records)
    if (r.level == level && r.message == message) return true;
  return false;
}

// The fixture's member is built before each test body makes its harness, so every server started
// here inherits these variables: REPORT_ENV makes the reference server write its "env NAME=value"
// records, and the two feature variables are removed so values from the outer environment cannot
// show up in those reports.
class LaunchTest : public test::PreferredPortTest {
 protected:
  ScopedEnv env{{{"VELLOMIRE_SERVER_TEST_REPORT_ENV", "1"},
                 {"VELLOMIRE_EXPERIMENTAL_MCP", std::nullopt},
                 {"VELLOMIRE_EXPERIMENTAL_RED_CONTROL", std::nullopt}}};
};

TEST_F(LaunchTest, AFreePreferredPortIsUsedWithoutWarning) {
  SupervisionHarness h;
  // A value here only means the launch went through; the server's own records arrive later, so
  // each check waits for them.
  ASSERT_TRUE(spawn_and_monitor_sidecar(h.app).has_value());
  ASSERT_TRUE(h.wait_for(kStarted));
  ASSERT_TRUE(h.wait_for("env PORT=8030"));
  EXPECT_EQ(h.state.port.get(), 8030);
  EXPECT_FALSE(h.state.shutdown_requested.load());
  auto records = h.sidecar_records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front(), (LogRecord{Level::Info, "sidecar",
                                        "Starting Vellomire server sidecar on port 8030..."}));
  EXPECT_TRUE(has_record(records, Level::Info, kStarted));
  // A free 8030 must never take the wait-and-warn path, so no warning record may appear at all.
  for (const auto& r : records) EXPECT_NE(r.level, Level::Warn) << r.message;
  EXPECT_TRUE(h.recorded_pid().has_value());
  EXPECT_TRUE(h.slot_has_child_handle());
}

TEST_F(LaunchTest, APortHeldThroughoutGivesTheWarningAndOneSystemAssignedPort) {
  // Held for the whole test, so the port search exhausts its wait and the server lands on a port
  // the system assigns.
  UniqueFd other = hold_port(kPreferredPort);
  SupervisionHarness h;
  ASSERT_TRUE(spawn_and_monitor_sidecar(h.app).has_value());
  ASSERT_TRUE(h.wait_for(kStarted));
  // Waiting on this env record gives the server time to write its env report, which reported_env
  // reads below.
  ASSERT_TRUE(h.wait_for_count("env VELLOMIRE_EXPERIMENTAL_RED_CONTROL unset", 1));
  auto records = h.sidecar_records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front(), (LogRecord{Level::Warn, "sidecar", std::string(kWarning)}));
  const std::uint16_t port = h.state.port.get();
  EXPECT_NE(port, 8030);
  // The port recorded in the state must be the one passed to the child as PORT.
  EXPECT_EQ(reported_env(records, "PORT"), std::to_string(port));
  EXPECT_TRUE(
      has_record(records, Level::Info,
                 "Starting Vellomire server sidecar on port " + std::to_string(port) + "..."));
}

// The releaser is declared after the harness and the held descriptor, so it is joined before
// either goes and its reference to `other` stays valid.
TEST_F(LaunchTest, APortReleasedWhileWaitingIsTakenWithoutWarning) {
  UniqueFd other = hold_port(kPreferredPort);
  auto timings = test::quick_timings();
  // With 60s of retries, the release after about 2s lands long before the search would give up and
  // warn.
  timings.port_wait_limit = std::chrono::seconds(60);  // the release must come well within it
  SupervisionHarness h(timings);
  std::jthread releaser([&other] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    other.reset();
  });
  ASSERT_TRUE(spawn_and_monitor_sidecar(h.app).has_value());
  ASSERT_TRUE(h.wait_for("env PORT=8030"));
  EXPECT_EQ(h.state.port.get(), 8030);
  for (const auto& r : h.sidecar_records()) EXPECT_NE(r.level, Level::Warn) << r.message;
}

TEST_F(LaunchTest, ASecondLaunchWhileAServerIsRecordedDoesNothing) {
  SupervisionHarness h;
  ASSERT_TRUE(spawn_and_monitor_sidecar(h.app).has_value());
  ASSERT_TRUE(h.wait_for(kStarted));
  const auto pid = h.recorded_pid();
  // A marker: a launch that really went ahead would clear this flag, so finding it still set
  // proves the second call started nothing.
  h.state.shutdown_requested.store(true);  // a real second launch would reset it
  const auto before = h.sidecar_records().size();
  ASSERT_TRUE(spawn_and_monitor_sidecar(h.app).has_value());
  EXPECT_EQ(h.recorded_pid(), pid);
  EXPECT_TRUE(h.state.shutdown_requested.load());
  EXPECT_EQ(h.count("Starting Vellomire server sidecar on port 8030..."), 1u);
  EXPECT_EQ(h.count(kStarted), 1u);
  // Only the first server's own output may have come since.
  auto records = h.sidecar_records();
  // Records added after the second call may only be the first server's late output, never a second
  // start line.
  for (std::size_t i = before; i < records.size(); ++i)
    EXPECT_TRUE(records[i].message.starts_with("env ") ||
                records[i].message.starts_with("Vellomire server listening"))
        << records[i].message;
  h.state.shutdown_requested.store(false);
}

// On the way out no launch starts a server, neither a first one nor the monitor's relaunch.
TEST_F(LaunchTest, NothingStartsOnceTheAppIsExiting) {
  SupervisionHarness h;
  // Once exiting is marked, the launch still returns success but records no pid and writes
  // nothing.
  mark_exiting(h.app);
  EXPECT_TRUE(h.state.sidecar->exiting.load());
  ASSERT_TRUE(spawn_and_monitor_sidecar(h.app).has_value());
  EXPECT_FALSE(h.recorded_pid().has_value());
  EXPECT_TRUE(h.sidecar_records().empty());
}

// The server reports VELLOMIRE_OWNER_PID, which must be this test process's pid because the app
// runs inside it.
TEST_F(LaunchTest, TheOwnerPidIsTheAppsOwn) {
  SupervisionHarness h;
  ASSERT_TRUE(spawn_and_monitor_sidecar(h.app).has_value());
  ASSERT_TRUE(h.wait_for_count("env VELLOMIRE_EXPERIMENTAL_RED_CONTROL unset", 1));
  EXPECT_EQ(reported_env(h.sidecar_records(), "VELLOMIRE_OWNER_PID"), std::to_string(::getpid()));
}

// One feature case: features turned on through the harness, variables this process passes down,
// and the values the server is expected to report ("unset" when it reports the variable missing).
struct FeatureCase {
  std::string name;
  std::vector<std::string> enabled;
  std::map<std::string, std::optional<std::string>> inherited;
  std::string mcp;          // as the server reports it
  std::string red_control;  // as the server reports it
  friend void PrintTo(const FeatureCase& c, std::ostream* os) { *os << c.name; }
};

class LaunchFeatureTest : public LaunchTest, public ::testing::WithParamInterface<FeatureCase> {};

TEST_P(LaunchFeatureTest, EnabledFeaturesAreSetAndOthersLeftAsInherited) {
  // Built after the fixture's ScopedEnv, so its values replace the fixture's removals, and
  // destroyed first, so the variables come back in reverse order. In OneEnabledOneInherited,
  // enabling red-control turns the inherited "0" into "1" while mcp keeps "inherited".
  ScopedEnv inherited(GetParam().inherited);
  SupervisionHarness h;
  for (const auto& f : GetParam().enabled) h.enable_feature(f);
  ASSERT_TRUE(spawn_and_monitor_sidecar(h.app).has_value());
  ASSERT_TRUE(h.wait_for("Vellomire server listening on http://127.0.0.1:8030"));
  auto records = h.sidecar_records();
  EXPECT_EQ(reported_env(records, "VELLOMIRE_EXPERIMENTAL_MCP"), GetParam().mcp);
  EXPECT_EQ(reported_env(records, "VELLOMIRE_EXPERIMENTAL_RED_CONTROL"), GetParam().red_control);
}

INSTANTIATE_TEST_SUITE_P(
    Features, LaunchFeatureTest,
    ::testing::Values(FeatureCase{"None", {}, {}, "unset", "unset"},
                      FeatureCase{"Both", {"mcp", "red-control"}, {}, "1", "1"},
                      FeatureCase{"NoneWithInheritedValues",
                                  {},
                                  {{"VELLOMIRE_EXPERIMENTAL_MCP", "inherited"},
                                   {"VELLOMIRE_EXPERIMENTAL_RED_CONTROL", "0"}},
                                  "inherited",
                                  "0"},
                      FeatureCase{"OneEnabledOneInherited",
                                  {"red-control"},
                                  {{"VELLOMIRE_EXPERIMENTAL_MCP", "inherited"},
                                   {"VELLOMIRE_EXPERIMENTAL_RED_CONTROL", "0"}},
                                  "inherited",
                                  "1"}),
    [](const auto& p) { return p.param.name; });

// An empty folder holds no server program, so the spawn itself fails with ENOENT.
TEST_F(LaunchTest, AMissingServerFailsTheSpawnAndLeavesTheSlotEmpty) {
  test::TempDir empty_bundle;
  SupervisionHarness h(test::quick_timings(), empty_bundle.path());
  // Set beforehand to show that the launch clears it even when the spawn then fails.
  h.state.shutdown_requested.store(true);
  auto launched = spawn_and_monitor_sidecar(h.app);
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error(), "Failed to spawn sidecar: No such file or directory (os error 2)");
  EXPECT_FALSE(h.recorded_pid().has_value());
  EXPECT_FALSE(h.state.shutdown_requested.load());
  // The port is chosen before the spawn, so it still reads 8030 after the failure.
  EXPECT_EQ(h.state.port.get(), 8030);
  // The launch logs its start but not its own failure: the caller does.
  EXPECT_EQ(h.sidecar_records(),
            (std::vector<LogRecord>{
                {Level::Info, "sidecar", "Starting Vellomire server sidecar on port 8030..."}}));
}

// Makes every new descriptor fail for its lifetime.
class NoFreeDescriptors {
 public:
  // dup returns the lowest unused descriptor number, so every number below it is in use; closing
  // it and lowering the soft limit to that number makes any new descriptor fail with EMFILE. With
  // 0 to 5 open, dup gives 6, the limit becomes 6, and the next socket fails. Descriptor 0 must be
  // open for this.
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &tight);
  }
  // Restoring the saved limit lets descriptors work again once the object goes.
  ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(PortChoice, NoPortAtAllIsAnErrorAfterTheWarning) {
#if defined(__SANITIZE_ADDRESS__) || defined(VELLOMIRE_CLANG_ASAN)
  // The sanitizer runtime opens descriptors of its own while it checks the logging calls made
  // here, and reports false errors when there are none.
  GTEST_SKIP() << "needs descriptors that the sanitizer runtime also needs";
#endif
  test::RecordingLog log;
  Timings timings;
  // One second keeps the exhausted search short and sets the "after 1s" in the expected warning.
  timings.port_wait_limit = std::chrono::seconds(1);
  Result<std::uint16_t> port;
  {
    // The limit is lifted at the end of this block, before the assertions and gtest need
    // descriptors of their own.
    NoFreeDescriptors exhausted;
    port = choose_port(timings);
  }
  ASSERT_FALSE(port.has_value());
  // EMFILE shows up as os error 24 once every bind attempt has failed, including the fallback to a
  // port the system assigns.
  EXPECT_EQ(port.error(), "Failed to bind to any port: Too many open files (os error 24)");
  EXPECT_EQ(log.records(),
            (std::vector<LogRecord>{{Level::Warn, "sidecar",
                                     "Port 8030 unavailable after 1s, assigning random port"}}));
}

}  // namespace
}  // namespace vellomire::supervision
