/*
 * Checks how the config and log base folders come out of a UserEnvironment, which holds the home
 * folder and the two freedesktop base variables. On freedesktop, an absolute variable is used as
 * given; otherwise the folder is built from home. On macOS, the folders are built from home alone.
 * The parameterized cases pair each environment with its expected pair of folders, and nullopt
 * means no folder can be made. The last group reads the real process environment, changed through
 * a guard that puts each variable back when the test ends.
 */
#include "platform/user_folders.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vellomire::platform {
namespace {

namespace fs = std::filesystem;
using std::nullopt;

using Folder = std::optional<fs::path>;
using Lookup = Folder (*)(const UserEnvironment&);

// `name` labels the instantiated test; `config` and `log` are the expected results for `env`.
struct FolderCase {
  const char* name;
  UserEnvironment env;
  Folder config;
  Folder log;
};

// Lets gtest print the case's name on failure instead of a raw byte dump.
void PrintTo(const FolderCase& c, std::ostream* os) {
  *os << c.name;
}

// ---- freedesktop ------------------------------------------------------------------------------

class XdgFolders : public testing::TestWithParam<FolderCase> {};

// Taken together, the cases show that an absolute variable wins even without a home folder. An
// empty or relative one falls back to home, and each variable is judged on its own. An empty home
// counts as no home.
TEST_P(XdgFolders, FollowTheBaseDirectoryVariablesOrTheHomeFolder) {
  EXPECT_EQ(xdg::config_base(GetParam().env), GetParam().config);
  EXPECT_EQ(xdg::log_base(GetParam().env), GetParam().log);
}

INSTANTIATE_TEST_SUITE_P(
    Environments, XdgFolders,
    testing::Values(FolderCase{"HomeOnly",
                               {"/home/ada", nullopt, nullopt},
                               fs::path("/home/ada/.config"),
                               fs::path("/home/ada/.local/state")},
                    FolderCase{"VariablesSet",
                               {"/home/ada", "/cfg/x", "/state/y"},
                               fs::path("/cfg/x"),
                               fs::path("/state/y")},
                    FolderCase{"VariablesSetWithoutHome",
                               {nullopt, "/cfg/x", "/state/y"},
                               fs::path("/cfg/x"),
                               fs::path("/state/y")},
                    FolderCase{"VariablesEmpty",
                               {"/home/ada", "", ""},
                               fs::path("/home/ada/.config"),
                               fs::path("/home/ada/.local/state")},
                    FolderCase{"VariablesRelative",
                               {"/home/ada", "cfg", "./state"},
                               fs::path("/home/ada/.config"),
                               fs::path("/home/ada/.local/state")},
                    FolderCase{"OneVariableSet",
                               {"/home/ada", nullopt, "/state/y"},
                               fs::path("/home/ada/.config"),
                               fs::path("/state/y")},
                    FolderCase{"NoHomeNoVariables", {nullopt, nullopt, nullopt}, nullopt, nullopt},
                    FolderCase{"EmptyHome", {"", nullopt, nullopt}, nullopt, nullopt},
                    FolderCase{
                        "NoHomeAndRelativeVariables", {nullopt, "cfg", "state"}, nullopt, nullopt},
                    FolderCase{"HomeWithSpaces",
                               {"/Users/Ada Lovelace", nullopt, nullopt},
                               fs::path("/Users/Ada Lovelace/.config"),
                               fs::path("/Users/Ada Lovelace/.local/state")}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- macOS ------------------------------------------------------------------------------------

class MacosFolders : public testing::TestWithParam<FolderCase> {};

// The XDG variables have no effect here; without a usable home there is no folder at all.
TEST_P(MacosFolders, LieInTheHomeFolderLibrary) {
  EXPECT_EQ(macos::config_base(GetParam().env), GetParam().config);
  EXPECT_EQ(macos::log_base(GetParam().env), GetParam().log);
}

INSTANTIATE_TEST_SUITE_P(
    Environments, MacosFolders,
    testing::Values(FolderCase{"Home",
                               {"/Users/ada", nullopt, nullopt},
                               fs::path("/Users/ada/Library/Application Support"),
                               fs::path("/Users/ada/Library/Logs")},
                    // The freedesktop variables mean nothing there.
                    FolderCase{"XdgVariablesIgnored",
                               {"/Users/ada", "/cfg/x", "/state/y"},
                               fs::path("/Users/ada/Library/Application Support"),
                               fs::path("/Users/ada/Library/Logs")},
                    FolderCase{"NoHome", {nullopt, "/cfg/x", "/state/y"}, nullopt, nullopt},
                    FolderCase{"EmptyHome", {"", nullopt, nullopt}, nullopt, nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

// The platform is chosen at compile time. Elsewhere than Apple, the absolute XDG_CONFIG_HOME is
// used as given, while the unset state variable falls back to home/.local/state.
TEST(CurrentPlatform, UsesTheFoldersOfThisBuildsSystem) {
  UserEnvironment env{"/home/ada", "/cfg/x", nullopt, nullopt};
#if defined(__APPLE__)
  EXPECT_EQ(config_base(env), macos::config_base(env));
  EXPECT_EQ(log_base(env), macos::log_base(env));
#else
  EXPECT_EQ(config_base(env), fs::path("/cfg/x"));
  EXPECT_EQ(log_base(env), fs::path("/home/ada/.local/state"));
#endif
}

// ---- reading the process environment ---------------------------------------------------------

// Sets or removes environment variables for its lifetime.
class ScopedEnv {
 public:
  // The previous value is saved before `set` runs, so the destructor restores it. Copying is
  // deleted so that only one guard restores each variable.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    set(value);
  }
  ~ScopedEnv() { set(previous_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_, value->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> previous_;
};

// The home folder from the password entry for the real user id, or nullopt when there is no entry
// or folder; this is the value from_process should fall back to.
std::optional<std::string> account_home() {
  const passwd* pw = ::getpwuid(::getuid());
  if (!pw || !pw->pw_dir) return nullopt;
  return std::string(pw->pw_dir);
}

TEST(UserEnvironmentFromProcess, ReadsTheThreeVariables) {
  ScopedEnv home("HOME", "/home/someone");
  ScopedEnv config("XDG_CONFIG_HOME", "/somewhere/config");
  // nullopt removes the variable, so from_process must report it as absent.
  ScopedEnv state("XDG_STATE_HOME", nullopt);
  auto env = UserEnvironment::from_process();
  EXPECT_EQ(env.home, "/home/someone");
  EXPECT_EQ(env.xdg_config_home, "/somewhere/config");
  EXPECT_EQ(env.xdg_state_home, nullopt);
}

// from_process keeps the empty string as it is; ignoring it is left to config_base, which falls
// back to home/.config.
TEST(UserEnvironmentFromProcess, KeepsAnEmptyVariableAsEmpty) {
  ScopedEnv home("HOME", "/home/someone");
  ScopedEnv config("XDG_CONFIG_HOME", "");
  auto env = UserEnvironment::from_process();
  EXPECT_EQ(env.xdg_config_home, "");
  EXPECT_EQ(xdg::config_base(env), fs::path("/home/someone/.config"));
}

class MissingHome : public testing::TestWithParam<std::optional<std::string>> {};

// The parameter either removes HOME or sets it to the empty string, and both must fall back to the
// account's home.
TEST_P(MissingHome, FallsBackToTheAccountsHomeFolder) {
  ScopedEnv home("HOME", GetParam());
  auto env = UserEnvironment::from_process();
  EXPECT_EQ(env.home, account_home());
}

INSTANTIATE_TEST_SUITE_P(UnsetOrEmpty, MissingHome,
                         testing::Values(std::optional<std::string>{}, std::string()));

}  // namespace
}  // namespace vellomire::platform
