// The monitor with the reference server: output forwarding, relaunch after an unrequested end,
// stale terminations, and stops that meet a relaunch or a launch.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <future>
#include <thread>

#include "core/supervision/port_choice.hpp"
#include "core/supervision/sidecar.hpp"
#include "core/unique_fd.hpp"
#include "harness.hpp"

namespace vellomire::supervision {
namespace {

using test::kIntentional;
using test::kLongWait;
using test::kRestarting;
using test::kStarted;
using test::LogRecord;
using test::reported_env;
using test::ScopedEnv;
using test::SupervisionHarness;
using Level = log::Level;

std::string terminated(std::uint32_t pid, std::string_view code) {
  return "Process " + std::to_string(pid) + " terminated with code: " + std::string(code);
}

// Position of the first record with this level and text at or after `from`; npos if none.
std::size_t find(const std::vector<LogRecord>& records, Level level, std::string_view message,
                 std::size_t from = 0) {
  for (std::size_t i = from; i < records.size(); ++i)
    if (records[i].level == level && records[i].message == message) return i;
  return std::string::npos;
}

class MonitorTest : public test::PreferredPortTest {
 protected:
  test::TempDir scratch;
  std::string once_marker = (scratch / "ended-once").string();
};

TEST_F(MonitorTest, OutputLinesBecomeOneRecordEachAtTheirStreamsLevel) {
  ScopedEnv env({{"VELLOMIRE_SERVER_TEST_STDERR", "a warning from the server"},
                 {"VELLOMIRE_SERVER_TEST_INVALID_UTF8", "1"}});
  SupervisionHarness h;
  ASSERT_TRUE(spawn_and_monitor_sidecar(h.app).has_value());
  const std::string listening = "Vellomire server listening on http://127.0.0.1:8030";
  ASSERT_TRUE(h.wait_for(listening));
  ASSERT_TRUE(h.wait_for("a warning from the server"));
  const std::string replaced = "invalid \xEF\xBF\xBD\xEF\xBF\xBD bytes \xEF\xBF\xBD";
  ASSERT_TRUE(h.wait_for(replaced));
  auto records = h.sidecar_records();
  EXPECT_EQ(
      std::count(records.begin(), records.end(), LogRecord{Level::Info, "sidecar", listening}), 1);
  EXPECT_EQ(std::count(records.begin(), records.end(),
                       LogRecord{Level::Warn, "sidecar", "a warning from the server"}),
            1);
  EXPECT_EQ(std::count(records.begin(), records.end(), LogRecord{Level::Info, "sidecar", replaced}),
            1);
}

struct EndCase {
  std::string name;
  std::map<std::string, std::optional<std::string>> env;
  std::string code;
  friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
};

class MonitorEndTest : public MonitorTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(MonitorEndTest, AnUnrequestedEndIsLoggedAndRelaunchedWithANewPid) {
  auto env_changes = GetParam().env;
  env_changes["VELLOMIRE_SERVER_TEST_ONCE"] = once_marker;
  env_changes["VELLOMIRE_SERVER_TEST_EXIT_AFTER_MS"] = "300";
  env_changes["VELLOMIRE_SERVER_TEST_REPORT_ENV"] = "1";
  ScopedEnv env(env_changes);
  auto timings = test::quick_timings();
  timings.relaunch_pause = std::chrono::seconds(2);
  SupervisionHarness h(timings);
  ASSERT_TRUE(spawn_and_monitor_sidecar(h.app).has_value());
  const auto first = h.recorded_pid();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(h.wait_for_count(kStarted, 2));
  const auto second = h.recorded_pid();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);

  auto records = h.sidecar_records();
  const auto end = find(records, Level::Error, terminated(*first, GetParam().code));
  const auto restarting = find(records, Level::Info, kRestarting, end);
  const auto starting =
      find(records, Level::Info, "Starting Vellomire server sidecar on port 8030...", restarting);
  const auto started = find(records, Level::Info, kStarted, starting);
  EXPECT_NE(end, std::string::npos);
  EXPECT_NE(restarting, std::string::npos);
  EXPECT_NE(starting, std::string::npos);
  EXPECT_NE(started, std::string::npos);
  // The relaunched server went through the port choice again and got the freed 8030.
  ASSERT_TRUE(h.wait_for_count("env PORT=8030", 2));
  EXPECT_EQ(reported_env(h.sidecar_records(), "PORT", 1), "8030");
}

INSTANTIATE_TEST_SUITE_P(
    Ends, MonitorEndTest,
    ::testing::Values(EndCase{"ExitZero", {}, "Some(0)"},
                      EndCase{"ExitCode", {{"VELLOMIRE_SERVER_TEST_EXIT_CODE", "7"}}, "Some(7)"},
                      EndCase{"Killed", {{"VELLOMIRE_SERVER_TEST_EXIT_SIGNAL", "9"}}, "None"},
                      EndCase{"Terminated", {{"VELLOMIRE_SERVER_TEST_EXIT_SIGNAL", "15"}}, "None"}),
    [](const auto& p) { return p.param.name; });

TEST_F(MonitorTest, AServerThatKeepsDyingIsRelaunchedEveryTime) {
  ScopedEnv env(
      {{"VELLOMIRE_SERVER_TEST_EXIT_AFTER_MS", "0"}, {"VELLOMIRE_SERVER_TEST_EXIT_CODE", "1"}});
  SupervisionHarness h;
  ASSERT_TRUE(spawn_and_monitor_sidecar(h.app).has_value());
  ASSERT_TRUE(h.wait_for_count(std::string(kRestarting), 4));
  EXPECT_GE(h.count(kStarted), 4u);
  // Stop the loop: whichever state it is in, nothing runs afterwards.
  EXPECT_TRUE(h.stop());
}

TEST_F(MonitorTest, TheEndOfAChildThatIsNoLongerRecordedIsIgnored) {
  SupervisionHarness h;
  ASSERT_TRUE(spawn_and_monitor_sidecar(h.app).has_value());
  ASSERT_TRUE(h.wait_for(kStarted));
  const auto pid = *h.recorded_pid();
  // The slot moved on to another child (a made-up record) while this one still runs.
  const std::uint32_t other = test::impossible_pid();
  std::unique_ptr<ChildHandle> handle;
  {
    auto slot = h.state.sidecar->lock();
    handle = std::move((*slot)->child);
    *slot = SidecarProcess{other, nullptr};
  }
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  const std::string stale = "Ignoring stale termination event for sidecar " + std::to_string(pid);
  ASSERT_TRUE(h.wait_for(stale));
  auto records = h.sidecar_records();
  const auto end = find(records, Level::Error, terminated(pid, "None"));
  EXPECT_LT(end, find(records, Level::Info, stale));
  EXPECT_EQ(h.count(kRestarting), 0u);
  EXPECT_EQ(h.recorded_pid(), other);  // untouched
  h.state.sidecar->set(std::nullopt);
}

TEST_F(MonitorTest, AStopDuringThePauseBeforeARelaunchPreventsIt) {
  ScopedEnv env({{"VELLOMIRE_SERVER_TEST_ONCE", once_marker},
                 {"VELLOMIRE_SERVER_TEST_EXIT_AFTER_MS", "100"}});
  auto timings = test::quick_timings();
  timings.relaunch_pause = std::chrono::seconds(2);
  SupervisionHarness h(timings);
  ASSERT_TRUE(spawn_and_monitor_sidecar(h.app).has_value());
  ASSERT_TRUE(h.wait_for(kRestarting));
  // The slot is empty during the pause: the stop finds nothing to stop and says nothing.
  const auto before = h.sidecar_records().size();
  EXPECT_TRUE(h.stop());
  EXPECT_EQ(h.sidecar_records().size(), before);
  ASSERT_TRUE(h.wait_for(kIntentional));
  EXPECT_EQ(h.count("Starting Vellomire server sidecar on port 8030..."), 1u);
  EXPECT_EQ(h.count(kStarted), 1u);
  EXPECT_FALSE(h.recorded_pid().has_value());
}

TEST_F(MonitorTest, AStopDuringALaunchWaitsForItAndStopsTheNewServer) {
  const UniqueFd other = test::hold_port(kPreferredPort);

  auto timings = test::quick_timings();
  timings.port_wait_limit = std::chrono::seconds(3);
  SupervisionHarness h(timings);
  // The launch clears the flag under the slot lock as it begins its port search.
  h.state.shutdown_requested.store(true);
  auto launch = std::async(std::launch::async, [&] { return spawn_and_monitor_sidecar(h.app); });
  const auto deadline = std::chrono::steady_clock::now() + kLongWait;
  while (h.state.shutdown_requested.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_FALSE(h.state.shutdown_requested.load());

  EXPECT_TRUE(h.stop());
  ASSERT_TRUE(launch.get().has_value());
  ASSERT_TRUE(h.wait_for(kIntentional));
  auto records = h.sidecar_records();
  ASSERT_NE(find(records, Level::Info, kStarted), std::string::npos);
  // The stop saw the server that the launch had just recorded (its record may come before the
  // launch's own "started" line, which is written after the slot is released).
  const std::string prefix = "Shutting down Vellomire server (pid ";
  std::size_t shutting = std::string::npos;
  for (std::size_t i = 0; i < records.size() && shutting == std::string::npos; ++i)
    if (records[i].message.starts_with(prefix)) shutting = i;
  ASSERT_NE(shutting, std::string::npos);
  const std::string& line = records[shutting].message;
  const std::string pid = line.substr(prefix.size(), line.find(')') - prefix.size());
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const LogRecord& r) {
    return r.message.starts_with("Process " + pid + " terminated with code: ");
  }));
  EXPECT_NE(find(records, Level::Info, "Vellomire server stopped", shutting), std::string::npos);
  EXPECT_FALSE(h.recorded_pid().has_value());
  EXPECT_EQ(h.count(kRestarting), 0u);
}

// A server that leaves a helper holding its port and output behind, then ends: the helper goes
// with it, so the relaunch finds 8030 free at once and nothing of the first server is left.
TEST_F(MonitorTest, AHelperLeftByAnEndedServerIsGoneBeforeTheRelaunch) {
  ScopedEnv env({{"VELLOMIRE_SERVER_TEST_ONCE", once_marker},
                 {"VELLOMIRE_SERVER_TEST_EXIT_AFTER_MS", "300"},
                 {"VELLOMIRE_SERVER_TEST_HELPER_MS", "600000"},
                 {"VELLOMIRE_SERVER_TEST_REPORT_ENV", "1"}});
  SupervisionHarness h;
  ASSERT_TRUE(spawn_and_monitor_sidecar(h.app).has_value());
  ASSERT_TRUE(h.wait_for_count(kStarted, 2));
  ASSERT_TRUE(h.wait_for_count("env PORT=8030", 2));
  const auto records = h.sidecar_records();
  std::vector<pid_t> helpers;
  for (const auto& r : records)
    if (r.message.starts_with("helper pid ")) helpers.push_back(std::stoi(r.message.substr(11)));
  ASSERT_FALSE(helpers.empty());
  EXPECT_TRUE(test::wait_until_gone(helpers.front()));
  for (const auto& r : records)
    EXPECT_FALSE(r.message.starts_with("Port 8030 unavailable")) << r.message;
}

}  // namespace
}  // namespace vellomire::supervision
