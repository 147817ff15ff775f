// Installing the pending update around the real server: the download while the server runs,
// the stop before the swap, the restart after it, the relaunch after a failed swap, the abort
// when the stop is not clean, and the progress in the menu.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "core/supervision/sidecar.hpp"
#include "core/tray/tray_menu.hpp"
#include "core/updates/flow/update_actions.hpp"
#include "harness.hpp"
#include "support/fake_shell.hpp"

namespace vellomire::test {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

const std::string kUpdater(log::kUpdater);
const std::string kSidecar(log::kSidecar);

LogRecord updater_record(log::Level level, std::string text) {
  return {level, kUpdater, std::move(text)};
}

// The app as the installation sees it: the real runner on a bundle folder, a recording shell
// (to see the restart request) and the fake self-updater.
class UpdateInstall : public PreferredPortTest {
 protected:
  explicit UpdateInstall(const std::filesystem::path& bundle = kServerBundleDir,
                         supervision::Timings timings = quick_timings())
      : runner(platform_runner()(runtime.executor(), bundle)), app{state,   manifest,    runtime,
                                                                   *runner, shell,       opener,
                                                                   login,   preferences, updater,
                                                                   timings} {}
  ~UpdateInstall() override {
    (void)runtime.block_on(supervision::shutdown_sidecar(app));
    runtime.stop();
  }

  void launch_server() {
    ASSERT_TRUE(supervision::spawn_and_monitor_sidecar(app));
    ASSERT_TRUE(log.wait_for_message(kStarted, kLongWait));
  }
  void offer(const std::string& version) { state.pending_update->set(descriptor(version)); }
  // Version 2026.46.0 offered in the update item, with a download that fails once `release` is
  // set: the installation stays under way until then. Returns the item.
  std::shared_ptr<FakeMenuItem> offer_with_held_download(std::promise<void>& release) {
    auto item = std::make_shared<FakeMenuItem>("install_update", "Update Available (v2026.46.0)");
    state.update_item.set(item);
    updater.on_stage = [released = release.get_future().share()] { released.wait(); };
    updater.stage_result = fail("Download request failed with status: 404 Not Found");
    offer("2026.46.0");
    return item;
  }
  // Lets the held download fail, and runs what the failure queued for the main thread.
  void fail_held_download(std::promise<void>& release) {
    release.set_value();
    ASSERT_TRUE(log.wait_for(
        [](const LogRecord& r) { return r.message.starts_with("Failed to install update: "); },
        kLongWait));
    ASSERT_TRUE(shell.wait_for_main_thread_queue(1, kLongWait));
    shell.run_main_thread_queue();
  }
  [[nodiscard]] bool slot_empty() { return !state.sidecar->lock()->has_value(); }
  // The installation's own records and the records of the stop and launch it runs, in order
  // (without the server's output and the monitor's records, which interleave at their pace).
  [[nodiscard]] std::vector<LogRecord> flow() const {
    std::vector<LogRecord> out;
    for (auto& r : log.records()) {
      const bool stop_or_launch = r.message.starts_with("Shutting down Vellomire server") ||
                                  r.message == "Vellomire server stopped" ||
                                  r.message.starts_with("Starting Vellomire server sidecar") ||
                                  r.message == kStarted;
      if (r.target == kUpdater || (r.target == kSidecar && stop_or_launch)) out.push_back(r);
    }
    return out;
  }

  RecordingLog log;
  TempDir config;
  AppState state;
  settings::Manifest manifest = settings::make_manifest();
  Runtime runtime;
  std::unique_ptr<supervision::ProcessRunner> runner;
  FakeShell shell;
  FakeUrlOpener opener;
  FakeLoginItems login;
  prefs::Preferences preferences{config.path(), "test.vellomire"};
  FakeUpdaterService updater;
  App app;
};

TEST_F(UpdateInstall, NothingPendingDoesNothing) {
  updates::install_pending_update(app);
  EXPECT_THAT(log.records(), IsEmpty());
  EXPECT_THAT(updater.installed_versions(), IsEmpty());
  EXPECT_THAT(shell.exit_requests(), IsEmpty());
}

TEST_F(UpdateInstall, StagesWhileTheServerRunsThenStopsSwapsAndRestarts) {
  launch_server();
  const std::uint32_t server_pid = (*state.sidecar->lock())->pid;
  std::atomic<bool> server_running_at_stage{false};
  std::atomic<bool> server_gone_at_install{false};
  updater.on_stage = [&] { server_running_at_stage = !slot_empty() && process_exists(server_pid); };
  updater.on_install = [&] {
    server_gone_at_install = slot_empty() && !process_exists(server_pid);
  };
  offer("2026.46.0");
  log.clear();

  updates::install_pending_update(app);
  // Chosen twice quickly: the second finds nothing.
  updates::install_pending_update(app);
  ASSERT_EQ(shell.wait_for_exit(kLongWait), 0);
  EXPECT_EQ(shell.restart_requests(), 1);
  EXPECT_TRUE(server_running_at_stage);
  EXPECT_TRUE(server_gone_at_install);
  EXPECT_THAT(updater.dropped_versions(), IsEmpty());
  EXPECT_THAT(updater.installed_versions(), ElementsAre("2026.46.0"));
  EXPECT_FALSE(state.pending_update->lock()->has_value());
  EXPECT_THAT(flow(),
              ElementsAre(updater_record(log::Level::Info, "Downloading and installing update..."),
                          LogRecord{log::Level::Info, kSidecar,
                                    "Shutting down Vellomire server (pid " +
                                        std::to_string(server_pid) + ")..."},
                          LogRecord{log::Level::Info, kSidecar, "Vellomire server stopped"},
                          updater_record(log::Level::Info, "Update installed, restarting...")));
  // The monitor saw the end as intended: no relaunch.
  EXPECT_EQ(log.count(kRestarting), 0u);
}

TEST_F(UpdateInstall, FailedInstallLaunchesTheServerAgain) {
  launch_server();
  offer("2026.46.0");
  updater.install_result =
      fail("The signature was created with a different key than the one provided");
  log.clear();

  updates::install_pending_update(app);
  ASSERT_TRUE(log.wait_for_message(kStarted, kLongWait));
  EXPECT_THAT(shell.exit_requests(), IsEmpty());
  EXPECT_FALSE(state.shutdown_requested.load());
  EXPECT_FALSE(slot_empty());
  const auto records = flow();
  ASSERT_EQ(records.size(), 6u) << testing::PrintToString(records);
  EXPECT_EQ(records[0], updater_record(log::Level::Info, "Downloading and installing update..."));
  EXPECT_EQ(records[2], (LogRecord{log::Level::Info, kSidecar, "Vellomire server stopped"}));
  EXPECT_EQ(records[3], updater_record(log::Level::Error,
                                       "Failed to install update: The signature was created "
                                       "with a different key than the one provided"));
  EXPECT_TRUE(records[4].message.starts_with("Starting Vellomire server sidecar on port "));
  EXPECT_EQ(records[5], (LogRecord{log::Level::Info, kSidecar, std::string(kStarted)}));

  // Not retried: the descriptor went with the failed installation.
  updates::install_pending_update(app);
  EXPECT_THAT(updater.installed_versions(), ElementsAre("2026.46.0"));
}

// A download or a check of what it unpacked that fails leaves the server alone: it never stopped.
TEST_F(UpdateInstall, FailedDownloadLeavesTheServerRunning) {
  launch_server();
  const std::uint32_t server_pid = (*state.sidecar->lock())->pid;
  offer("2026.46.0");
  updater.stage_result = fail("/opt/v holds files that are not part of the app: \"notes.txt\"");
  log.clear();

  runtime.block_on(updates::install_update(app, descriptor("2026.46.0")));
  EXPECT_THAT(flow(),
              ElementsAre(updater_record(log::Level::Info, "Downloading and installing update..."),
                          updater_record(log::Level::Error,
                                         "Failed to install update: /opt/v holds files "
                                         "that are not part of the app: \"notes.txt\"")));
  EXPECT_EQ((*state.sidecar->lock())->pid, server_pid);
  EXPECT_TRUE(process_exists(server_pid));
  EXPECT_THAT(updater.installed_versions(), IsEmpty());
  EXPECT_THAT(shell.exit_requests(), IsEmpty());
}

// A Quit while a failed swap relaunches the server: the exit path's stop has run, so nothing may
// start a server any more.
TEST_F(UpdateInstall, QuitDuringAFailedInstallationLeavesNoServer) {
  launch_server();
  updater.install_result = fail("Failed to move the new app into place");
  updater.on_install = [&] { supervision::mark_exiting(app); };
  log.clear();

  runtime.block_on(updates::install_update(app, descriptor("2026.46.0")));
  EXPECT_TRUE(slot_empty());
  for (const auto& r : log.records())
    EXPECT_FALSE(r.message.starts_with("Starting Vellomire server sidecar")) << r.message;
  EXPECT_EQ(log.records().back(),
            updater_record(log::Level::Error,
                           "Failed to install update: Failed to move the new app into place"));
}

// The update item shows the download, disabled, and offers the update again when it fails. The
// labels change on the main thread (the test thread plays it).
TEST_F(UpdateInstall, TheUpdateItemShowsTheDownloadAndOffersItAgainAfterAFailure) {
  std::promise<void> release;
  auto item = offer_with_held_download(release);

  updates::install_pending_update(app);
  ASSERT_TRUE(shell.wait_for_main_thread_queue(1, kLongWait));
  EXPECT_EQ(shell.run_main_thread_queue(), 1);
  EXPECT_EQ(item->label(), "Downloading v2026.46.0\u2026");
  EXPECT_FALSE(item->enabled());

  fail_held_download(release);
  if (HasFatalFailure()) return;
  EXPECT_EQ(item->label(), "Update Available (v2026.46.0)");
  EXPECT_TRUE(item->enabled());
  state.update_item.set(nullptr);
}

// A Quit while the server stops for the swap: the update stops before the swap, its staged
// files go, the installed bundle is not touched and no server is started again.
TEST_F(UpdateInstall, AQuitBeforeTheSwapStopsTheUpdateAndKeepsTheInstalledVersion) {
  launch_server();
  updater.on_stage = [&] { supervision::mark_exiting(app); };
  offer("2026.46.0");
  log.clear();

  updates::install_pending_update(app);
  ASSERT_TRUE(
      log.wait_for_message("Aborting update install because the app is quitting", kLongWait));
  EXPECT_THAT(updater.installed_versions(), IsEmpty());
  EXPECT_THAT(updater.dropped_versions(), ElementsAre("2026.46.0"));
  EXPECT_EQ(shell.restart_requests(), 0);
  EXPECT_TRUE(slot_empty());
  const auto records = flow();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), updater_record(log::Level::Warn,
                                           "Aborting update install because the app is quitting"));
  for (const auto& r : records)
    EXPECT_FALSE(r.message.starts_with("Starting Vellomire server sidecar")) << r.message;
}

// One installation at a time: while one runs, a check stores no other update and leaves the
// menu alone, a choice of the item starts nothing, and a menu rebuilt meanwhile keeps the item
// disabled, showing the download. Once it has failed, the item offers the update again.
TEST_F(UpdateInstall, OneInstallationAtATime) {
  std::promise<void> release;
  auto item = offer_with_held_download(release);

  updates::install_pending_update(app);
  ASSERT_TRUE(shell.wait_for_main_thread_queue(1, kLongWait));
  shell.run_main_thread_queue();
  EXPECT_FALSE(item->enabled());

  // The periodic check finds a newer version meanwhile.
  updater.answer_checks_with({descriptor("2026.47.0")});
  ASSERT_TRUE(runtime.block_on(updates::check_for_updates(app)));
  EXPECT_FALSE(state.pending_update->lock()->has_value());
  EXPECT_EQ(log.count("Not offering version 2026.47.0 while an installation runs"), 1u);
  EXPECT_EQ(shell.run_main_thread_queue(), 0);

  // A descriptor stored all the same (a check that ended just before the choice) starts nothing.
  offer("2026.47.0");
  updates::install_pending_update(app);
  updates::install_pending_update(app);
  EXPECT_EQ(log.count("Downloading and installing update..."), 1u);
  EXPECT_TRUE(state.pending_update->lock()->has_value());

  // A menu rebuilt now shows the installation's item as it was.
  ASSERT_TRUE(tray::rebuild_tray_menu(app, "2026.47.0"));
  auto rebuilt = state.update_item.get();
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->label(), "Downloading v2026.46.0\u2026");
  EXPECT_FALSE(rebuilt->enabled());

  fail_held_download(release);
  if (HasFatalFailure()) return;
  EXPECT_EQ(rebuilt->label(), "Update Available (v2026.46.0)");
  EXPECT_TRUE(rebuilt->enabled());
  EXPECT_THAT(updater.staged_versions(), ElementsAre("2026.46.0"));
  state.update_item.set(nullptr);
}

// A bundle without the server: nothing runs before, and the relaunch after the failure fails.
class UpdateInstallWithoutServer : public UpdateInstall {
 protected:
  UpdateInstallWithoutServer() : UpdateInstall(empty_bundle.path()) {}
  static inline TempDir empty_bundle;
};

TEST_F(UpdateInstallWithoutServer, FailedRelaunchIsLoggedForTheServer) {
  offer("2026.46.0");
  updater.install_result = fail("Download request failed with status: 404 Not Found");
  updates::install_pending_update(app);
  ASSERT_TRUE(log.wait_for(
      [](const LogRecord& r) {
        return r.message.starts_with("Failed to restart after update failure: ");
      },
      kLongWait));
  const auto records = log.records();
  EXPECT_EQ(records.front(),
            updater_record(log::Level::Info, "Downloading and installing update..."));
  EXPECT_EQ(records[1], updater_record(log::Level::Error,
                                       "Failed to install update: Download request "
                                       "failed with status: 404 Not Found"));
  EXPECT_EQ(records.back().target, kSidecar);
  EXPECT_EQ(records.back().level, log::Level::Error);
  EXPECT_THAT(shell.exit_requests(), IsEmpty());
}

// A recorded server that never reports its end: the stop cannot be confirmed.
supervision::Timings short_stop() {
  auto t = quick_timings();
  t.sigterm_wait = 200ms;
  t.kill_wait = 200ms;
  return t;
}

class UpdateInstallUnconfirmedStop : public UpdateInstall {
 protected:
  UpdateInstallUnconfirmedStop() : UpdateInstall(kServerBundleDir, short_stop()) {}
};

TEST_F(UpdateInstallUnconfirmedStop, AbortsRemovesTheStagedFilesAndLetsTheMonitorRelaunch) {
  state.sidecar->set(SidecarProcess{impossible_pid(), nullptr});
  offer("2026.46.0");
  updates::install_pending_update(app);
  ASSERT_TRUE(log.wait_for_message(
      "Aborting update install because the sidecar did not stop cleanly", kLongWait));
  EXPECT_EQ(log.records().front(),
            updater_record(log::Level::Info, "Downloading and installing update..."));
  EXPECT_EQ(log.records().back(), updater_record(log::Level::Error,
                                                 "Aborting update install because "
                                                 "the sidecar did not stop cleanly"));
  EXPECT_FALSE(state.shutdown_requested.load());
  EXPECT_THAT(updater.installed_versions(), IsEmpty());
  // Staged while the server ran, and removed again.
  EXPECT_THAT(updater.dropped_versions(), ElementsAre("2026.46.0"));
  EXPECT_THAT(shell.exit_requests(), IsEmpty());
  // A second click finds nothing.
  log.clear();
  updates::install_pending_update(app);
  EXPECT_THAT(log.records(), IsEmpty());
  state.sidecar->set(std::nullopt);
}

}  // namespace
}  // namespace vellomire::test
