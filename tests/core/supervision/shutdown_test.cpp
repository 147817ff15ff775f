// Stopping the server: the graceful course, the escalations, and the pieces it is made of.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <thread>
#include <variant>

#include "core/supervision/port_choice.hpp"
#include "core/supervision/sidecar.hpp"
#include "harness.hpp"

namespace vellomire::supervision {
namespace {

using test::kIntentional;
using test::kLongWait;
using test::kStarted;
using test::LogRecord;
using test::ScopedEnv;
using test::SupervisionHarness;
using Level = log::Level;

// Until the server has set up its signal handling, SIGTERM's default action ends it; the
// stops below are meant to meet a server that is up, so they wait for this line.
constexpr std::string_view kListening = "Vellomire server listening on http://127.0.0.1:8030";

std::string shutting_down(std::uint32_t pid) {
  return "Shutting down Vellomire server (pid " + std::to_string(pid) + ")...";
}

// The supervision records other than the server's own output lines, in order.
std::vector<LogRecord> course(SupervisionHarness& h) {
  std::vector<LogRecord> out;
  for (auto& r : h.sidecar_records()) {
    if (r.message.starts_with("Vellomire server listening") ||
        r.message == "Vellomire server stopping")
      continue;
    out.push_back(r);
  }
  return out;
}

class ShutdownTest : public test::PreferredPortTest {};

TEST_F(ShutdownTest, WithNoServerItSucceedsAtOnceSilentlyAndMarksTheStop) {
  SupervisionHarness h;
  EXPECT_TRUE(h.stop());
  EXPECT_TRUE(h.sidecar_records().empty());
  EXPECT_TRUE(h.state.shutdown_requested.load());
}

TEST_F(ShutdownTest, AWellBehavedServerStopsOnSigtermAndIsNotRelaunched) {
  SupervisionHarness h;
  ASSERT_TRUE(spawn_and_monitor_sidecar(h.app).has_value());
  ASSERT_TRUE(h.wait_for(kListening));
  const auto pid = *h.recorded_pid();
  EXPECT_TRUE(h.stop());
  ASSERT_TRUE(h.wait_for(kIntentional));
  auto records = course(h);
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(std::vector<LogRecord>(records.begin(), records.begin() + 4),
            (std::vector<LogRecord>{
                {Level::Info, "sidecar", "Starting Vellomire server sidecar on port 8030..."},
                {Level::Info, "sidecar", std::string(kStarted)},
                {Level::Info, "sidecar", shutting_down(pid)},
                {Level::Error, "sidecar",
                 "Process " + std::to_string(pid) + " terminated with code: Some(0)"},
            }));
  // The stop and the monitor each see the emptied slot; either may write first.
  std::vector<LogRecord> last(records.begin() + 4, records.end());
  EXPECT_THAT(last, ::testing::UnorderedElementsAre(
                        LogRecord{Level::Info, "sidecar", "Vellomire server stopped"},
                        LogRecord{Level::Info, "sidecar", std::string(kIntentional)}));
  EXPECT_FALSE(h.recorded_pid().has_value());
  EXPECT_TRUE(test::wait_until_gone(static_cast<pid_t>(pid)));

  // The exit path after Quit: a second stop finds nothing and says nothing.
  const auto before = h.sidecar_records().size();
  EXPECT_TRUE(h.stop());
  EXPECT_EQ(h.sidecar_records().size(), before);
}

TEST_F(ShutdownTest, AServerIgnoringSigtermIsKilledAfterTheWait) {
  ScopedEnv env(test::EnvChanges{{"VELLOMIRE_SERVER_TEST_IGNORE_SIGTERM", "1"}});
  auto timings = test::quick_timings();
  timings.sigterm_wait = std::chrono::seconds(1);
  SupervisionHarness h(timings);
  ASSERT_TRUE(spawn_and_monitor_sidecar(h.app).has_value());
  ASSERT_TRUE(h.wait_for(kListening));
  const auto pid = *h.recorded_pid();
  EXPECT_TRUE(h.stop());
  // The monitor emptied the slot before the stop returned.
  EXPECT_FALSE(h.recorded_pid().has_value());
  ASSERT_TRUE(h.wait_for(kIntentional));
  EXPECT_EQ(course(h),
            (std::vector<LogRecord>{
                {Level::Info, "sidecar", "Starting Vellomire server sidecar on port 8030..."},
                {Level::Info, "sidecar", std::string(kStarted)},
                {Level::Info, "sidecar", shutting_down(pid)},
                {Level::Warn, "sidecar", "Sidecar did not exit within 1s; forcing"},
                {Level::Error, "sidecar",
                 "Process " + std::to_string(pid) + " terminated with code: None"},
                {Level::Info, "sidecar", std::string(kIntentional)},
            }));
}

// The whole course with the real 20-second wait.
TEST_F(ShutdownTest, AServerIgnoringSigtermIsKilledAfterTwentySeconds) {
  ScopedEnv env(test::EnvChanges{{"VELLOMIRE_SERVER_TEST_IGNORE_SIGTERM", "1"}});
  SupervisionHarness h(Timings{});
  ASSERT_TRUE(spawn_and_monitor_sidecar(h.app).has_value());
  ASSERT_TRUE(h.wait_for(kListening));
  const auto pid = *h.recorded_pid();
  EXPECT_TRUE(h.stop());
  EXPECT_EQ(h.count("Sidecar did not exit within 20s; forcing"), 1u);
  EXPECT_EQ(h.count("Vellomire server stopped"), 0u);
  EXPECT_FALSE(h.recorded_pid().has_value());
  EXPECT_TRUE(test::wait_until_gone(static_cast<pid_t>(pid)));
}

// A record whose process is already gone: SIGTERM fails and the stop escalates at once.
struct GoneCase {
  std::string name;
  bool monitor_clears_slot;
  bool result;
  friend void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }
};

class ShutdownGoneTest : public ShutdownTest, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(ShutdownGoneTest, ASignalThatCannotBeSentEscalatesToTheKill) {
  auto timings = test::quick_timings();
  timings.kill_wait = std::chrono::milliseconds(500);
  SupervisionHarness h(timings, test::kProbeBundleDir);
  // A real handle whose child has ended and been reaped, so its kill fails too.
  auto spawned = h.runner.spawn(*h.runner.bundle_command("supervision_probe"));
  ASSERT_TRUE(spawned.has_value());
  while (auto event = h.runtime.block_on(spawned->events->next())) {
  }
  const std::uint32_t pid = test::impossible_pid();
  h.state.sidecar->set(SidecarProcess{pid, std::move(spawned->child)});

  const std::string p = std::to_string(pid);
  const std::string kill_failed =
      "Failed to force-kill sidecar " + p + ": No such process (os error 3)";
  // Stands in for the monitor, which reports the end once the kill has been tried.
  std::jthread monitor_stand_in;
  if (GetParam().monitor_clears_slot) {
    monitor_stand_in = std::jthread([&h, &kill_failed] {
      if (h.wait_for(kill_failed)) h.state.sidecar->set(std::nullopt);
    });
  }
  EXPECT_EQ(h.stop(), GetParam().result);
  monitor_stand_in = {};
  EXPECT_EQ(h.sidecar_records(),
            (std::vector<LogRecord>{
                {Level::Info, "sidecar", shutting_down(pid)},
                {Level::Warn, "sidecar", "SIGTERM failed: No such process (os error 3)"},
                {Level::Warn, "sidecar", "Could not send SIGTERM; escalating to force-kill"},
                {Level::Error, "sidecar", kill_failed},
            }));
  h.state.sidecar->set(std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ShutdownGoneTest,
                         ::testing::Values(GoneCase{"EndReported", true, true},
                                           GoneCase{"EndNeverReported", false, false}),
                         [](const auto& p) { return p.param.name; });

TEST(SendSigterm, SignalsALiveProcess) {
  test::RecordingLog log;
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(send_sigterm(static_cast<std::uint32_t>(child)));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(log.records().empty());
}

TEST(SendSigterm, AMissingProcessIsAWarningWithTheSystemText) {
  test::RecordingLog log;
  EXPECT_FALSE(send_sigterm(test::impossible_pid()));
  EXPECT_EQ(log.records(),
            (std::vector<LogRecord>{
                {Level::Warn, "sidecar", "SIGTERM failed: No such process (os error 3)"}}));
}

TEST(SendSigterm, PidsThatNameNoSingleProcessAreNeverSignalled) {
  // In a child of its own process group that ignores SIGTERM, so a signal to "our group" (pid 0)
  // would show as success instead of harming the test.
  for (std::uint32_t pid : {0u, static_cast<std::uint32_t>(INT_MAX) + 1u}) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::setpgid(0, 0);
      ::signal(SIGTERM, SIG_IGN);
      ::_exit(send_sigterm(pid) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << pid;
  }
}

class ForceKillTest : public ::testing::Test {
 protected:
  std::shared_ptr<SidecarSlot> slot = std::make_shared<SidecarSlot>();
  test::RecordingLog log;
};

TEST_F(ForceKillTest, AnEmptySlotIsLeftAloneSilently) {
  force_kill(slot, 1234);
  EXPECT_FALSE(slot->lock()->has_value());
  EXPECT_TRUE(log.records().empty());
}

TEST_F(ForceKillTest, AnotherRecordedPidIsNotKilled) {
  slot->set(SidecarProcess{6, nullptr});
  force_kill(slot, 5);
  EXPECT_EQ(log.records(),
            (std::vector<LogRecord>{
                {Level::Info, "sidecar", "Not force-killing sidecar 5; current sidecar is 6"}}));
  EXPECT_EQ((*slot->lock())->pid, 6u);
}

TEST_F(ForceKillTest, ARecordWithoutHandleIsAlreadyBeingKilled) {
  slot->set(SidecarProcess{5, nullptr});
  force_kill(slot, 5);
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ((*slot->lock())->pid, 5u);
}

TEST_F(ForceKillTest, TheHandleIsTakenOutAndTheChildKilledWhileThePidStays) {
  Runtime runtime;
  BoostProcessRunner runner(runtime.executor(), test::kProbeBundleDir);
  auto command = runner.bundle_command("supervision_probe");
  command->set_env("PROBE_SLEEP_MS", "600000");
  auto spawned = runner.spawn(*command);
  ASSERT_TRUE(spawned.has_value());
  const auto pid = spawned->child->pid();
  slot->set(SidecarProcess{pid, std::move(spawned->child)});
  force_kill(slot, pid);
  {
    auto recorded = slot->lock();
    ASSERT_TRUE(recorded->has_value());
    EXPECT_EQ((*recorded)->pid, pid);
    EXPECT_EQ((*recorded)->child, nullptr);
  }
  std::optional<Terminated> end;
  while (auto event = runtime.block_on(spawned->events->next()))
    if (auto* t = std::get_if<Terminated>(&*event)) end = *t;
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->signal, SIGKILL);
  EXPECT_TRUE(log.records().empty());
}

class WaitForPidExitTest : public ::testing::Test {
 protected:
  bool wait(std::uint32_t pid, std::chrono::milliseconds limit) {
    return runtime.block_on(wait_for_pid_exit(slot, pid, limit, std::chrono::milliseconds(10)));
  }
  std::shared_ptr<SidecarSlot> slot = std::make_shared<SidecarSlot>();
  Runtime runtime;
};

TEST_F(WaitForPidExitTest, AnEmptySlotOrAnotherPidMeansGone) {
  EXPECT_TRUE(wait(5, std::chrono::hours(1)));
  slot->set(SidecarProcess{6, nullptr});
  EXPECT_TRUE(wait(5, std::chrono::hours(1)));
}

TEST_F(WaitForPidExitTest, TheSamePidUntilTheLimitMeansNotGone) {
  slot->set(SidecarProcess{5, nullptr});
  EXPECT_FALSE(wait(5, std::chrono::milliseconds(100)));
  EXPECT_FALSE(wait(5, std::chrono::milliseconds(0)));
}

TEST_F(WaitForPidExitTest, ASlotEmptiedDuringTheWaitIsSeen) {
  slot->set(SidecarProcess{5, nullptr});
  std::atomic<bool> waiting{false};
  std::jthread clearer([&] {
    while (!waiting.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    slot->set(std::nullopt);
  });
  waiting.store(true);
  EXPECT_TRUE(wait(5, kLongWait));
}

}  // namespace
}  // namespace vellomire::supervision
