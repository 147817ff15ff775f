// The update check: which endpoint each check asks, what it logs, what it stores and how the
// menu comes to offer the update; the periodic schedule and the manual check beside it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "core/runtime/runtime.hpp"
#include "core/state/app.hpp"
#include "core/tray/tray_menu.hpp"
#include "core/updates/flow/update_actions.hpp"
#include "support/fake_shell.hpp"
#include "support/fake_updater.hpp"
#include "support/recording_log.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::test {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using Clock = std::chrono::steady_clock;

// A bound on waits for work on other threads, not an expected duration.
constexpr auto kGenerous = 30s;
// The log target every updater record in these tests carries.
const std::string kUpdater(log::kUpdater);
// Endpoints are the fixture's release_host plus /channels/<channel>.json; the no-URL test shows
// the same shape with another host.
const std::string kStable = "https://releases.test/channels/stable.json";
const std::string kCanary = "https://releases.test/channels/canary.json";

LogRecord info(std::string text) {
  return {log::Level::Info, kUpdater, std::move(text)};
}
LogRecord error(std::string text) {
  return {log::Level::Error, kUpdater, std::move(text)};
}
// The announcement each check logs before it asks its endpoint.
LogRecord checking(const std::string& channel, const std::string& endpoint) {
  return info("Checking for updates on " + channel + " channel: " + endpoint);
}

// The App needs a process runner; these tests start no server, so both calls fail with a fixed
// message.
class NoProcesses : public supervision::ProcessRunner {
 public:
  Result<supervision::Command> bundle_command(std::string_view) override {
    return fail("no processes in update check tests");
  }
  Result<supervision::SpawnedChild> spawn(const supervision::Command&) override {
    return fail("no processes in update check tests");
  }
};

class UpdateCheck : public testing::Test {
 protected:
  // The host is set before SetUp builds the tray and before any check reads it to form the
  // endpoint.
  UpdateCheck() { manifest.release_host = "releases.test"; }

  // Builds the menu and its update item, which third_label and the rebuild assertions read.
  void SetUp() override { ASSERT_TRUE(tray::build_tray(app)); }

  Result<> check() { return runtime.block_on(updates::check_for_updates(app)); }

  [[nodiscard]] std::optional<std::string> pending_version() {
    // The pending update is read under its lock; no stored update gives nullopt.
    auto pending = state.pending_update->lock();
    if (!pending->has_value()) return std::nullopt;
    return (*pending)->version;
  }
  [[nodiscard]] std::string third_label() const {
    auto items = shown_items(*shell.icon()->menu());
    // The menu is expected to hold four items with the update item third (index 2); any other
    // count yields "menu of N", so label comparisons fail visibly.
    return items.size() == 4 ? items[2].label : "menu of " + std::to_string(items.size());
  }
  // "Check for Updates" in the menu: the check it starts offers 2026.46.0 on the main thread.
  void choosing_check_for_updates_offers_2026_46_0() {
    // Choosing the item starts a check off the test thread; its menu rebuild is queued for the
    // main thread, which the test plays by waiting for one queued task and running it.
    shell.choose("check_updates");
    ASSERT_TRUE(shell.wait_for_main_thread_queue(1, kGenerous));
    EXPECT_EQ(shell.run_main_thread_queue(), 1);
    EXPECT_EQ(third_label(), "Update Available (v2026.46.0)");
    EXPECT_THAT(log.records(),
                ElementsAre(checking("stable", kStable), info("Update available: v2026.46.0")));
  }
  void use_channel(std::string_view channel) {
    // Writes the channel preference that each later check reads.
    ASSERT_TRUE(preferences.write_release_channel(channel));
  }

  TempDir config;
  AppState state;
  settings::Manifest manifest;
  NoProcesses runner;
  FakeShell shell;
  FakeUrlOpener opener;
  FakeLoginItems login;
  prefs::Preferences preferences{config.path(), "test.vellomire"};
  FakeUpdaterService updater;
  RecordingLog log;
  Runtime runtime;
  // Built last, since it takes references to every member above it.
  App app{state, manifest, runtime, runner, shell, opener, login, preferences, updater};
};

TEST_F(UpdateCheck, NoUpdateLogsAndLeavesStateAndMenuAlone) {
  ASSERT_TRUE(check());
  EXPECT_THAT(log.records(),
              ElementsAre(checking("stable", kStable), info("Already on latest version")));
  // The updater is made for this check's endpoint alone.
  EXPECT_THAT(updater.created_with(), ElementsAre(ElementsAre(kStable)));
  // No find: nothing is stored, no rebuild is queued and the item keeps its plain label.
  EXPECT_EQ(pending_version(), std::nullopt);
  EXPECT_EQ(shell.run_main_thread_queue(), 0);
  EXPECT_EQ(third_label(), "Check for Updates");
}

TEST_F(UpdateCheck, UpdateIsStoredAndOfferedThroughTheMainThread) {
  // Answers are used one per check, in order.
  updater.answer_checks_with({descriptor("2026.46.0")});
  ASSERT_TRUE(check());
  EXPECT_THAT(log.records(),
              ElementsAre(checking("stable", kStable), info("Update available: v2026.46.0")));
  EXPECT_EQ(pending_version(), "2026.46.0");
  // Nothing touches the menu before the main thread runs the rebuild.
  EXPECT_EQ(third_label(), "Check for Updates");
  // Exactly one rebuild was queued; running it relabels the item and swaps in the install item.
  EXPECT_EQ(shell.run_main_thread_queue(), 1);
  EXPECT_EQ(third_label(), "Update Available (v2026.46.0)");
  EXPECT_EQ(state.update_item.get()->id(), "install_update");
}

TEST_F(UpdateCheck, NewerUpdateReplacesAndNoUpdateKeepsWhatWasFound) {
  // Three answers for three checks: an update, a newer update, then none.
  updater.answer_checks_with({descriptor("2026.46.0"), descriptor("2026.47.1"), std::nullopt});
  ASSERT_TRUE(check());
  shell.run_main_thread_queue();
  ASSERT_TRUE(check());
  shell.run_main_thread_queue();
  EXPECT_EQ(pending_version(), "2026.47.1");
  EXPECT_EQ(third_label(), "Update Available (v2026.47.1)");

  ASSERT_TRUE(check());
  // A check that finds nothing queues no rebuild and keeps 2026.47.1 stored and shown.
  EXPECT_EQ(shell.run_main_thread_queue(), 0);
  EXPECT_EQ(pending_version(), "2026.47.1");
  EXPECT_EQ(third_label(), "Update Available (v2026.47.1)");
  EXPECT_EQ(log.records().back(), info("Already on latest version"));
}

TEST_F(UpdateCheck, ChannelIsReadAtEveryCheck) {
  ASSERT_TRUE(check());
  use_channel("canary");
  ASSERT_TRUE(check());
  use_channel("stable");
  ASSERT_TRUE(check());
  // One endpoint list is recorded per updater made, one updater per check.
  EXPECT_THAT(updater.created_with(),
              ElementsAre(ElementsAre(kStable), ElementsAre(kCanary), ElementsAre(kStable)));
  // Records 0 and 1 belong to the first check, so index 2 is the second check's announcement.
  EXPECT_EQ(log.records()[2], checking("canary", kCanary));
}

TEST_F(UpdateCheck, UnusableChannelFileChecksStable) {
  // A channel name that is not offered falls back to the stable endpoint.
  use_channel("nightly");
  ASSERT_TRUE(check());
  EXPECT_THAT(updater.created_with(), ElementsAre(ElementsAre(kStable)));
}

TEST_F(UpdateCheck, FailuresAreTheResultAndChangeNothing) {
  // An update is stored and shown first, and the log cleared, so the failing checks below can be
  // seen to change neither.
  updater.answer_checks_with({descriptor("2026.46.0")});
  ASSERT_TRUE(check());
  shell.run_main_thread_queue();
  log.clear();

  // The check's own failure becomes the result word for word.
  updater.answer_checks_with(
      {fail("error sending request for url (https://releases.test/): "
            "Connection refused")});
  auto refused = check();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "error sending request for url (https://releases.test/): Connection refused");

  // Making the updater fails this time; its message is the result.
  updater.fail_create = "The configured updater endpoint must use a secure protocol like `https`.";
  auto refused_settings = check();
  ASSERT_FALSE(refused_settings);
  EXPECT_EQ(refused_settings.error(), *updater.fail_create);

  // Only the announcement is logged: the caller logs the failure.
  EXPECT_THAT(log.records(), ElementsAre(checking("stable", kStable), checking("stable", kStable)));
  // The update found before the failures is still stored, with no rebuild queued and the label
  // unchanged.
  EXPECT_EQ(pending_version(), "2026.46.0");
  EXPECT_EQ(shell.run_main_thread_queue(), 0);
  EXPECT_EQ(third_label(), "Update Available (v2026.46.0)");
}

TEST_F(UpdateCheck, EndpointThatIsNoUrlFailsBeforeAnyUpdaterIsMade) {
  // A host with a space makes the endpoint no URL: the announcement is still logged, but the check
  // fails before any updater is created.
  manifest.release_host = "releases test";
  auto checked = check();
  ASSERT_FALSE(checked);
  EXPECT_FALSE(checked.error().empty());
  EXPECT_THAT(log.records(),
              ElementsAre(checking("stable", "https://releases test/channels/stable.json")));
  EXPECT_TRUE(updater.created_with().empty());
}

TEST_F(UpdateCheck, FailedRebuildIsLoggedAndTheUpdateStaysStored) {
  updater.answer_checks_with({descriptor("2026.46.0")});
  ASSERT_TRUE(check());
  // Setting the menu fails during the rebuild on the main thread; the error is logged, the stored
  // update stays, and the label keeps the old text.
  shell.icon()->fail_set_menu = "the panel went away";
  shell.run_main_thread_queue();
  EXPECT_EQ(log.records().back(), error("Failed to rebuild tray menu: the panel went away"));
  EXPECT_EQ(pending_version(), "2026.46.0");
  EXPECT_EQ(third_label(), "Check for Updates");
}

TEST_F(UpdateCheck, FailedHandOverIsTheResultAndTheUpdateStaysStored) {
  // With the main loop ended the rebuild cannot be handed over, so the check fails after it has
  // already stored and logged the find.
  shell.loop_ended = true;
  updater.answer_checks_with({descriptor("2026.46.0")});
  auto checked = check();
  ASSERT_FALSE(checked);
  EXPECT_FALSE(checked.error().empty());
  EXPECT_EQ(pending_version(), "2026.46.0");
  EXPECT_EQ(log.records().back(), info("Update available: v2026.46.0"));
}

// The periodic task with short timings: the first check after the first delay, the next one an
// interval after the previous one ended, however long it took and whatever its outcome.
TEST_F(UpdateCheck, PeriodicChecksPauseFromTheEndOfEachCheck) {
  app.update_timings.first_check_delay = 150ms;
  app.update_timings.check_interval = 250ms;
  // Only one answer: once it is used, later checks report no update, as the fourth record shows.
  updater.answer_checks_with({fail("no route to host")});
  // Started checks wait until release_checks, so the first can be held longer than the interval.
  updater.hold_checks();
  const auto started = Clock::now();
  updates::start_periodic_update_check(app);

  ASSERT_TRUE(updater.wait_for_checks_started(1, kGenerous));
  // The first check starts no earlier than the first delay.
  EXPECT_GE(Clock::now() - started, 150ms);
  // Held for longer than the interval: a schedule counted from the start would begin another.
  EXPECT_FALSE(updater.wait_for_checks_started(2, 600ms));
  // Taken just before release, so it is a lower bound for when the held check ended.
  const auto ended = Clock::now();
  updater.release_checks();
  ASSERT_TRUE(log.wait_for_message("Check failed: no route to host", kGenerous));
  ASSERT_TRUE(updater.wait_for_checks_started(2, kGenerous));
  // The next check waits a full interval counted from that end.
  EXPECT_GE(Clock::now() - ended, 250ms);
  ASSERT_TRUE(updater.wait_for_checks_started(3, kGenerous));

  auto records = log.records();
  // Checks keep running and may add records, so only the first four are compared.
  ASSERT_GE(records.size(), 4u);
  EXPECT_THAT(std::vector(records.begin(), records.begin() + 4),
              ElementsAre(checking("stable", kStable), error("Check failed: no route to host"),
                          checking("stable", kStable), info("Already on latest version")));
}

TEST_F(UpdateCheck, SetUpTimingsAreFiveSecondsThenSixHours) {
  // A default-constructed CheckTimings is the shipped schedule; 21600 s is six hours.
  const updates::CheckTimings shipped;
  EXPECT_EQ(shipped.first_check_delay, 5s);
  EXPECT_EQ(shipped.check_interval, 21600s);
}

TEST_F(UpdateCheck, ManualCheckFromTheMenuLogsItsFailure) {
  // A manual failure is logged with the "Manual check failed: " prefix, where the periodic task
  // uses "Check failed: ".
  updater.answer_checks_with({fail("Could not fetch a valid release JSON from the remote")});
  shell.choose("check_updates");
  ASSERT_TRUE(log.wait_for_message(
      "Manual check failed: Could not fetch a valid release JSON from the remote", kGenerous));
  EXPECT_THAT(
      log.records(),
      ElementsAre(
          checking("stable", kStable),
          error("Manual check failed: Could not fetch a valid release JSON from the remote")));
}

TEST_F(UpdateCheck, ManualCheckFromTheMenuOffersTheUpdate) {
  updater.answer_checks_with({descriptor("2026.46.0")});
  choosing_check_for_updates_offers_2026_46_0();
}

// `share` is a fraction of installations: 0.001 is logged as "0.1 %".
updates::UpdateDescriptor rolling_out(double share) {
  auto update = descriptor("2026.46.0");
  update.rollout = share;
  return update;
}

// A release rolling out to a small share: the periodic check leaves it unoffered on an
// installation whose number lies above the share, and says so; one below it is offered.
TEST_F(UpdateCheck, RolloutHoldsBackThePeriodicCheckAboveTheShare) {
  // The installation number 0.5 lies above the first share 0.001, so that find is held back; it
  // lies below 0.75, so the second is offered.
  updater.installation_number = 0.5;
  updater.answer_checks_with({rolling_out(0.001), rolling_out(0.75)});
  ASSERT_TRUE(check());
  EXPECT_EQ(log.records().back(),
            info("Version 2026.46.0 is rolling out to 0.1 % of installations and is not offered "
                 "here yet"));
  EXPECT_EQ(pending_version(), std::nullopt);
  EXPECT_EQ(shell.run_main_thread_queue(), 0);
  EXPECT_EQ(third_label(), "Check for Updates");

  ASSERT_TRUE(check());
  EXPECT_EQ(log.records().back(), info("Update available: v2026.46.0"));
  EXPECT_EQ(pending_version(), "2026.46.0");
  EXPECT_EQ(shell.run_main_thread_queue(), 1);
}

// The user asked: "Check for Updates" offers a release whatever share it is rolling out to.
TEST_F(UpdateCheck, CheckForUpdatesOffersARolloutWhateverTheNumber) {
  // 0.999 lies far above the 0.001 share, yet the manual check offers the release.
  updater.installation_number = 0.999;
  updater.answer_checks_with({rolling_out(0.001)});
  choosing_check_for_updates_offers_2026_46_0();
}

// Nothing serialises checks: several run at once, each stores its find (the last one wins) and
// hands over its own rebuild.
TEST_F(UpdateCheck, ChecksRunSideBySide) {
  // A zero delay starts the periodic check at once, beside the two manual checks; holding them
  // keeps all three running together.
  app.update_timings.first_check_delay = 0ms;
  updater.hold_checks();
  updates::start_periodic_update_check(app);
  shell.choose("check_updates");
  shell.choose("check_updates");
  ASSERT_TRUE(updater.wait_for_checks_started(3, kGenerous));
  // Answers are set only after all three checks have started, so which check gets which version is
  // not fixed; the stored version is checked by prefix alone.
  updater.answer_checks_with(
      {descriptor("2026.46.0"), descriptor("2026.46.1"), descriptor("2026.46.2")});
  updater.release_checks();
  ASSERT_TRUE(log.wait_until(
      [](const std::vector<LogRecord>& records) {
        return std::count_if(records.begin(), records.end(), [](const LogRecord& r) {
                 return r.message.starts_with("Update available: v");
               }) == 3;
      },
      kGenerous));
  // One rebuild is queued per check, three in all.
  ASSERT_TRUE(shell.wait_for_main_thread_queue(3, kGenerous));
  const auto stored = pending_version();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->starts_with("2026.46."));
  EXPECT_EQ(shell.run_main_thread_queue(), 3);
  EXPECT_TRUE(third_label().starts_with("Update Available (v2026.46."));
}

}  // namespace
}  // namespace vellomire::test
