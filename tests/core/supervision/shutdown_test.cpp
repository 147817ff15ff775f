// Stopping the server: the graceful course, the escalations, and the pieces it is made of.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>
#include <variant>

#include "core/supervision/port_choice.hpp"
#include "core/supervision/sidecar.hpp"
#include "harness.hpp"
#include "support/busy_loops.hpp"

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
  // The monitor records the end before the stop learns of it, so the order is always this one.
  EXPECT_EQ(course(h),
            (std::vector<LogRecord>{
                {Level::Info, "sidecar", "Starting Vellomire server sidecar on port 8030..."},
                {Level::Info, "sidecar", std::string(kStarted)},
                {Level::Info, "sidecar", shutting_down(pid)},
                {Level::Error, "sidecar",
                 "Process " + std::to_string(pid) + " terminated with code: Some(0)"},
                {Level::Info, "sidecar", std::string(kIntentional)},
                {Level::Info, "sidecar", "Vellomire server stopped"},
            }));
  EXPECT_FALSE(h.recorded_pid().has_value());
  EXPECT_TRUE(test::wait_until_gone(static_cast<pid_t>(pid)));

  // The exit path after Quit: a second stop finds nothing and says nothing.
  const auto before = h.sidecar_records().size();
  EXPECT_TRUE(h.stop());
  EXPECT_EQ(h.sidecar_records().size(), before);
}

TEST_F(ShutdownTest, UnderLoadTheStopAlwaysRecordsAfterTheMonitor) {
  test::BusyLoops load(2);
  SupervisionHarness h;
  for (int round = 0; round < 20; ++round) {
    h.log.clear();
    ASSERT_TRUE(spawn_and_monitor_sidecar(h.app).has_value());
    // Whatever port it took: other programs may hold 8030 for a moment between rounds.
    ASSERT_TRUE(h.log.wait_for(
        [](const LogRecord& r) { return r.message.starts_with("Vellomire server listening on"); },
        test::kLongWait));
    ASSERT_TRUE(h.stop());
    auto records = course(h);
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(std::vector<LogRecord>(records.end() - 2, records.end()),
              (std::vector<LogRecord>{{Level::Info, "sidecar", std::string(kIntentional)},
                                      {Level::Info, "sidecar", "Vellomire server stopped"}}))
        << "round " << round;
  }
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

// The stop wakes on the server's end itself: with a look-again interval of an hour it still
// returns as soon as the monitor has processed the end.
TEST_F(ShutdownTest, TheStopWakesOnTheEndWithoutWaitingForItsPoll) {
  auto timings = test::quick_timings();
  timings.wait_poll = std::chrono::hours(1);
  timings.sigterm_wait = std::chrono::hours(1);
  SupervisionHarness h(timings);
  ASSERT_TRUE(spawn_and_monitor_sidecar(h.app).has_value());
  ASSERT_TRUE(h.wait_for(kListening));
  auto stopped =
      boost::asio::co_spawn(h.runtime.context(), shutdown_sidecar(h.app), boost::asio::use_future);
  ASSERT_EQ(stopped.wait_for(kLongWait), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(h.count("Vellomire server stopped"), 1u);
}

// Helpers that a server started are ended with it, before the stop says it stopped.
TEST_F(ShutdownTest, AServersHelpersAreGoneWhenTheStopReportsItStopped) {
  ScopedEnv env(test::EnvChanges{{"VELLOMIRE_SERVER_TEST_HELPER_MS", "600000"}});
  SupervisionHarness h;
  ASSERT_TRUE(spawn_and_monitor_sidecar(h.app).has_value());
  ASSERT_TRUE(h.wait_for(kListening));
  std::optional<pid_t> helper;
  for (const auto& r : h.sidecar_records())
    if (r.message.starts_with("helper pid ")) helper = std::stoi(r.message.substr(11));
  ASSERT_TRUE(helper.has_value());
  EXPECT_TRUE(h.stop());
  EXPECT_EQ(h.count("Vellomire server stopped"), 1u);
  // Its output pipes were closed when the stop returned; the process itself follows at once.
  EXPECT_TRUE(test::wait_until_gone(*helper, std::chrono::seconds(2)));
  // And the port it held is free again.
  EXPECT_TRUE(test::wait_until_preferred_port_free(std::chrono::seconds(2)));
}

// A handle whose child refuses every signal, as a process of another user would.
class RefusingChild final : public ChildHandle, public ChildSignaller {
 public:
  explicit RefusingChild(std::uint32_t pid) : pid_(pid) {}
  [[nodiscard]] std::uint32_t pid() const override { return pid_; }
  Result<> kill() override { return fail(std::string(kRefused)); }
  [[nodiscard]] std::shared_ptr<ChildSignaller> signaller() const override {
    return std::make_shared<RefusingChild>(pid_);
  }
  Result<SignalOutcome> send(int) override { return fail(std::string(kRefused)); }

  static constexpr std::string_view kRefused = "Operation not permitted (os error 1)";

 private:
  std::uint32_t pid_;
};

// A signal the system refuses: the stop escalates at once to the kill.
struct RefusedCase {
  std::string name;
  bool monitor_clears_slot;
  bool result;
  friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
};

class ShutdownRefusedTest : public ShutdownTest,
                            public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ShutdownRefusedTest, ASignalThatCannotBeSentEscalatesToTheKill) {
  auto timings = test::quick_timings();
  timings.kill_wait = std::chrono::milliseconds(500);
  SupervisionHarness h(timings, test::kProbeBundleDir);
  const std::uint32_t pid = test::impossible_pid();
  h.state.sidecar->set(SidecarProcess{pid, std::make_unique<RefusingChild>(pid)});

  const std::string p = std::to_string(pid);
  const std::string kill_failed =
      "Failed to force-kill sidecar " + p + ": " + std::string(RefusingChild::kRefused);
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
                {Level::Warn, "sidecar", "SIGTERM failed: " + std::string(RefusingChild::kRefused)},
                {Level::Warn, "sidecar", "Could not send SIGTERM; escalating to force-kill"},
                {Level::Error, "sidecar", kill_failed},
            }));
  h.state.sidecar->set(std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, ShutdownRefusedTest,
                         ::testing::Values(RefusedCase{"EndReported", true, true},
                                           RefusedCase{"EndNeverReported", false, false}),
                         [](const auto& p) { return p.param.name; });

// send_sigterm on real children of the runner, recorded in a slot.
class SendSigtermTest : public ::testing::Test {
 protected:
  SpawnedChild start(std::vector<std::pair<std::string, std::string>> env) {
    auto command = runner->bundle_command("supervision_probe");
    for (auto& [name, value] : env) command->set_env(name, value);
    auto spawned = runner->spawn(*command);
    if (!spawned) throw std::runtime_error(spawned.error());
    return std::move(*spawned);
  }
  std::optional<Terminated> end_of(EventStream& events) {
    std::optional<Terminated> end;
    while (auto event = runtime.block_on(events.next()))
      if (auto* t = std::get_if<Terminated>(&*event)) end = *t;
    return end;
  }

  test::RecordingLog log;
  std::shared_ptr<SidecarSlot> slot = std::make_shared<SidecarSlot>();
  Runtime runtime;
  std::unique_ptr<ProcessRunner> runner =
      test::platform_runner()(runtime.executor(), test::kProbeBundleDir);
};

TEST_F(SendSigtermTest, TheRecordedChildIsSignalledThroughItsHandle) {
  auto spawned = start({{"PROBE_SLEEP_MS", "600000"}});
  const auto pid = spawned.child->pid();
  slot->set(SidecarProcess{pid, std::move(spawned.child)});
  EXPECT_TRUE(send_sigterm(slot, pid));
  auto end = end_of(*spawned.events);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->signal, SIGTERM);
  EXPECT_TRUE(log.records().empty());
}

// The number of a child that has ended and been reaped may already be another process's.
TEST_F(SendSigtermTest, AChildAlreadyReapedIsNotSignalledAndIsNoFailure) {
  auto spawned = start({});
  ASSERT_TRUE(end_of(*spawned.events).has_value());
  const auto pid = spawned.child->pid();
  slot->set(SidecarProcess{pid, std::move(spawned.child)});
  EXPECT_TRUE(send_sigterm(slot, pid));
  EXPECT_TRUE(log.records().empty());
}

// Without a handle (a kill under way) or without the record, a number alone is never signalled:
// here it is a live process that is not the server.
TEST_F(SendSigtermTest, ABareNumberIsNeverSignalled) {
  const pid_t bystander = ::fork();
  if (bystander == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(bystander, 0);
  const auto pid = static_cast<std::uint32_t>(bystander);
  slot->set(SidecarProcess{pid, nullptr});
  EXPECT_TRUE(send_sigterm(slot, pid));
  slot->set(SidecarProcess{pid + 1, nullptr});
  EXPECT_TRUE(send_sigterm(slot, pid));
  slot->set(std::nullopt);
  EXPECT_TRUE(send_sigterm(slot, pid));
  EXPECT_EQ(::waitpid(bystander, nullptr, WNOHANG), 0) << "the bystander was signalled";
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);
  EXPECT_TRUE(log.records().empty());
}

TEST_F(SendSigtermTest, ARefusedSignalIsAWarningWithTheSystemText) {
  slot->set(SidecarProcess{5, std::make_unique<RefusingChild>(5)});
  EXPECT_FALSE(send_sigterm(slot, 5));
  EXPECT_EQ(log.records(),
            (std::vector<LogRecord>{
                {Level::Warn, "sidecar", "SIGTERM failed: Operation not permitted (os error 1)"}}));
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
  auto runner = test::platform_runner()(runtime.executor(), test::kProbeBundleDir);
  auto command = runner->bundle_command("supervision_probe");
  command->set_env("PROBE_SLEEP_MS", "600000");
  auto spawned = runner->spawn(*command);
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

// The monitor wakes the wait when it empties the slot: no look-again timer is needed.
TEST(WaitForPidExit, TheMonitorsNoticeEndsTheWaitWithoutAnyPoll) {
  auto slot = std::make_shared<SidecarSlot>();
  slot->set(SidecarProcess{5, nullptr});
  boost::asio::io_context context;
  auto waiting = boost::asio::co_spawn(
      context, wait_for_pid_exit(slot, 5, std::chrono::hours(1), std::chrono::hours(1)),
      boost::asio::use_future);
  // Runs the wait up to its first look, which finds the server still there.
  context.poll();
  ASSERT_NE(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  slot->set(std::nullopt);
  slot->changed.wake_all();
  context.run_for(test::kLongWait);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

// Someone who empties the slot without the notice is still seen, at the next look.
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
