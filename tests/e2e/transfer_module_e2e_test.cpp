// The transfer module (network, signatures, archives) as the built app uses it: none of it is
// mapped before the first update check, nor after it, since the check fetches in a child process
// of its own; and a module that cannot be opened fails that check like any other failure, never
// the app.
#include <gtest/gtest.h>

#include <functional>

#include "app_env.hpp"

namespace vellomire::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kStartUp = 60s;
// The first check comes 5 s after the set-up; without a network it fails at once.
constexpr auto kFirstCheck = 120s;
constexpr auto kExitBound = 40s;

// What only the module brings: itself and the libraries it links.
std::vector<std::string> transfer_libraries_in(const std::string& maps) {
  std::vector<std::string> found;
  for (const char* name : {"libcurl", "libssl", "libcrypto", "libsodium", "libarchive", "libgnutls",
                           "libldap", "libxml2", VELLOMIRE_TRANSFER_MODULE})
    if (maps.find(name) != std::string::npos) found.emplace_back(name);
  return found;
}

std::string maps_of(pid_t pid) {
  return read_file("/proc/" + std::to_string(pid) + "/maps");
}

struct Start {
  const char* name;
  std::function<std::string()> executable;
  EnvChanges extra_env;
};

void PrintTo(const Start& start, std::ostream* os) {
  *os << start.name;
}

class TransferLibraries : public testing::TestWithParam<Start> {
 protected:
  void SetUp() override { use_private_network(); }
};

TEST_P(TransferLibraries, AHeadlessStartMapsNoneBeforeItsFirstCheckNorAfterIt) {
  AppHome home;
  EnvChanges env = home.env();
  for (const auto& [name, value] : GetParam().extra_env) env[name] = value;
  Subprocess app({GetParam().executable()}, env);
  ASSERT_TRUE(app.wait_for_stdout("[sidecar] Vellomire server started successfully", kStartUp))
      << app.out() << app.err();
  const std::string before = maps_of(app.pid());
  // Read after the maps: the check says so before its first transfer, so without the record no
  // check had begun when the maps were read.
  ASSERT_EQ(app.out().find("Checking for updates"), std::string::npos)
      << "the first check began before the maps were read\n"
      << app.out();
  ASSERT_NE(before.find("libstdc++"), std::string::npos) << before;
  EXPECT_EQ(transfer_libraries_in(before), std::vector<std::string>{}) << before;

  // The check ran (in its child, whose failure the app reports) and left nothing mapped here.
  ASSERT_TRUE(app.wait_for_stdout("[ERROR][updater] Check failed: ", kFirstCheck)) << app.out();
  const std::string after = maps_of(app.pid());
  ASSERT_NE(after.find("libstdc++"), std::string::npos) << after;
  EXPECT_EQ(transfer_libraries_in(after), std::vector<std::string>{}) << after;
  app.send_signal(SIGTERM);
  EXPECT_EQ(app.wait(kExitBound), 0) << app.out() << app.err();
}

INSTANTIATE_TEST_SUITE_P(
    Starts, TransferLibraries,
    testing::Values(
        Start{"ShippedApp", app_executable, {}},
        // Crash reporting on: its start and its look for saved reports load nothing.
        Start{"WithCrashReporting",
              [] {
                return (fs::path(VELLOMIRE_CRASH_TEST_BUNDLE_DIR) / "vellomire-desktop").string();
              },
              {{"VELLOMIRE_TEST_CRASH_REPORT_DSN", "http://testkey@127.0.0.1:9/42"}}}),
    [](const testing::TestParamInfo<Start>& param_info) {
      return std::string(param_info.param.name);
    });

struct Unusable {
  const char* name;
  std::function<void(const fs::path& module)> make;  // what lies where the module belongs
  const char* reason;
};

void PrintTo(const Unusable& u, std::ostream* os) {
  *os << u.name;
}

class UnusableTransferModule : public testing::TestWithParam<Unusable> {
 protected:
  void SetUp() override { use_private_network(); }
};

TEST_P(UnusableTransferModule, FailsTheUpdateCheckWithTheLoadersReasonAndTheAppGoesOn) {
  AppHome home;
  const auto app_path =
      bundle_of(home, app_executable(), {"vellomire-server", VELLOMIRE_SHELL_MODULE});
  const auto module = app_path.parent_path() / VELLOMIRE_TRANSFER_MODULE;
  GetParam().make(module);
  Subprocess app({app_path.string()}, home.env());
  const std::string failed =
      "[ERROR][updater] Check failed: cannot load the network and archive libraries: \"" +
      module.string() + ": " + GetParam().reason;
  ASSERT_TRUE(app.wait_for_stdout(failed, kStartUp + kFirstCheck)) << app.out() << app.err();
  // The server still runs under the app, which leaves as usual.
  EXPECT_EQ(app.out().find("Vellomire server stopped"), std::string::npos) << app.out();
  app.send_signal(SIGTERM);
  EXPECT_EQ(app.wait(kExitBound), 0) << app.out() << app.err();
  EXPECT_NE(app.out().find("[INFO][sidecar] Vellomire server stopped"), std::string::npos)
      << app.out();
}

INSTANTIATE_TEST_SUITE_P(
    Modules, UnusableTransferModule,
    testing::Values(Unusable{"Missing", [](const fs::path&) {},
                             "cannot open shared object file: No such file or directory"},
                    Unusable{"NotAModule",
                             [](const fs::path& module) { write_file(module, "not a module\n"); },
                             "file too short"}),
    [](const testing::TestParamInfo<Unusable>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace vellomire::test
