#pragma once
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/runtime.hpp"
#include "core/services/process_runner.hpp"
#include "core/settings/manifest.hpp"
#include "core/state/app.hpp"
#include "core/unique_fd.hpp"
#include "stub_desktop.hpp"
#include "support/fake_updater.hpp"
#include "support/recording_log.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::test {

// Supervision records that several tests look for.
inline constexpr std::string_view kStarted = "Vellomire server started successfully";
inline constexpr std::string_view kRestarting = "Restarting in 2 seconds...";
inline constexpr std::string_view kIntentional = "Intentional shutdown, not restarting";

// Waits in these tests are generous: they bound a hang, they do not measure speed.
inline constexpr std::chrono::milliseconds kLongWait{30000};

inline const std::filesystem::path kServerBundleDir = VELLOMIRE_SUPERVISION_BUNDLE_DIR;
inline const std::filesystem::path kProbeBundleDir = VELLOMIRE_PROBE_BUNDLE_DIR;

// A way to make a runner for a bundle folder, with the runtime's executor.
using RunnerFactory = std::function<std::unique_ptr<supervision::ProcessRunner>(
    boost::asio::any_io_executor, const std::filesystem::path&)>;

// Every runner variant that this system can run, by name: each is tested on real children.
struct RunnerVariant {
  std::string name;
  RunnerFactory make;
  friend void PrintTo(const RunnerVariant& v, std::ostream* os) { *os << v.name; }
};
std::vector<RunnerVariant> runner_variants();
// The runner that the app picks on this system.
RunnerFactory platform_runner();

// Short pauses where the length does not show in a record; the shipped values where it does.
supervision::Timings quick_timings();

// Variables of this process set (a value) or removed (none) for a test, put back afterwards.
// Made before the harness, so nothing runs while they change.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& changes);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> previous_;
};

// An application handle as the app builds it, with the real runner on a bundle folder, the
// recording log, and preferences in a temporary folder. Stops any server it launched when it
// goes.
class SupervisionHarness {
 public:
  explicit SupervisionHarness(supervision::Timings timings = quick_timings(),
                              const std::filesystem::path& bundle_dir = kServerBundleDir,
                              const RunnerFactory& make_runner = platform_runner());
  ~SupervisionHarness();
  SupervisionHarness(const SupervisionHarness&) = delete;
  SupervisionHarness& operator=(const SupervisionHarness&) = delete;

  void enable_feature(std::string_view name);
  std::optional<std::uint32_t> recorded_pid();
  bool slot_has_child_handle();
  // Waits for a "sidecar" record with exactly this text.
  bool wait_for(std::string_view message, std::chrono::milliseconds timeout = kLongWait);
  bool wait_for_count(std::string_view message, std::size_t count,
                      std::chrono::milliseconds timeout = kLongWait);
  std::vector<LogRecord> sidecar_records();
  std::size_t count(std::string_view message);
  bool stop();

  RecordingLog log;
  TempDir config_dir;
  AppState state;
  settings::Manifest manifest;
  Runtime runtime;
  std::unique_ptr<supervision::ProcessRunner> owned_runner;
  supervision::ProcessRunner& runner;
  StubShell shell;
  StubUrlOpener url_opener;
  StubLoginItems login_items;
  prefs::Preferences preferences;
  FakeUpdaterService updater;
  App app;
};

// Another program's listener on `port` on the loopback address, as plain as such a program would
// make it; held until the descriptor goes.
UniqueFd hold_port(std::uint16_t port);

// Other programs on this machine (another test run, an app) may hold 8030 for a while.
bool wait_until_preferred_port_free(std::chrono::milliseconds timeout = std::chrono::minutes(3));

// Tests that start the server on the preferred port: they wait for it to be free first.
class PreferredPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wait_until_preferred_port_free())
        << "port 8030 stays taken by something outside these tests";
  }
};

// For a process that is not our child: true once it has ended (a zombie counts as ended).
bool wait_until_gone(pid_t pid, std::chrono::milliseconds timeout = kLongWait);
bool process_exists(pid_t pid);
// A pid above the system's pid_max: no process can have it.
std::uint32_t impossible_pid();

// The value of "env NAME=value" records the reference server writes with
// VELLOMIRE_SERVER_TEST_REPORT_ENV; "unset" when it reported the variable missing.
std::optional<std::string> reported_env(const std::vector<LogRecord>& records,
                                        std::string_view name, std::size_t nth = 0);

}  // namespace vellomire::test
