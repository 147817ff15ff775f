// The built executable as a command-line tool: standard streams, exit status and files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "app_env.hpp"

namespace vellomire::test {
namespace {

namespace fs = std::filesystem;

struct CliCase {
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::string> files;  // in the configuration folder, before the run
  int status;
  std::string out_regex;  // whole standard output; {dir} stands for the configuration folder
  std::string err_regex;  // whole standard error
  std::map<std::string, std::optional<std::string>> after;  // files afterwards (none: absent)
};

// Turns a case's pattern into a regex. Each `{dir}` becomes the configuration folder's path,
// escaped so that characters such as '.' in the path match only themselves. After each
// replacement, both loops search again from the start.
std::string expand(std::string pattern, const fs::path& dir) {
  const std::string key = "{dir}";
  for (auto at = pattern.find(key); at != std::string::npos; at = pattern.find(key))
    pattern.replace(at, key.size(), escape_regex(dir.string()));
  // 7 is the length of "{stamp}". kStamp goes in without escaping, so it is used as regex text,
  // not as a literal.
  for (auto at = pattern.find("{stamp}"); at != std::string::npos; at = pattern.find("{stamp}"))
    pattern.replace(at, 7, kStamp);
  return pattern;
}

// Turns the case name into a test name that gtest accepts by replacing every byte that is not
// alphanumeric with '_'. For example, "channel beta is refused" becomes "channel_beta_is_refused".
// The cast to unsigned char keeps non-ASCII bytes out of isalnum's undefined negative range.
std::string show(const CliCase& c) {
  std::string s = c.name;
  for (auto& ch : s)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return s;
}

class CommandLine : public testing::TestWithParam<CliCase> {};

// Each case gets a fresh AppHome, so seeded and written files never carry over between cases.
TEST_P(CommandLine, AnswersAndExits) {
  const auto& c = GetParam();
  AppHome home;
  // The configuration folder is made before seeding, even for cases with no files.
  fs::create_directories(home.config_dir());
  for (const auto& [name, content] : c.files) write_file(home.config_dir() / name, content);

  // The executable comes first as argv[0], followed by the case's arguments unchanged.
  std::vector<std::string> argv{app_executable()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  auto r = run_to_end(argv, home.env());

  // Both streams are printed on a status mismatch, since the error text usually explains it.
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  // regex_match has to cover the whole output, including the final newline, so an extra line makes
  // the case fail.
  EXPECT_TRUE(std::regex_match(r.out, std::regex(expand(c.out_regex, home.config_dir()))))
      << "stdout was:\n"
      << r.out;
  EXPECT_TRUE(std::regex_match(r.err, std::regex(expand(c.err_regex, home.config_dir()))))
      << "stderr was:\n"
      << r.err;
  // Only the names listed in `after` are checked. A nullopt entry requires the file to be missing,
  // for example when a read or a refused write must not create it. Any other entry must equal the
  // content exactly, with no trimming.
  for (const auto& [name, content] : c.after) {
    auto path = home.config_dir() / name;
    if (!content) {
      EXPECT_FALSE(fs::exists(path)) << name;
    } else {
      EXPECT_EQ(read_file(path), *content) << name;
    }
  }
}

// In ECMAScript regex, '.' does not match a newline, so this accepts exactly one non-empty message
// line after the prefix.
const std::string kParseError = R"(failed to parse arguments: .+\n)";
const std::string kNoFeature =
    "Failed to write experimental feature: invalid experimental feature name\n";

// Reads trim surrounding white space but compare case-sensitively. A value that is not recognised,
// or not readable, gives a warning on stdout and the default. Writes echo the value and then the
// log line. Feature names that are hostile or empty read as "disabled" with status 0, but writing
// them fails with status 1.
INSTANTIATE_TEST_SUITE_P(
    Cli, CommandLine,
    testing::Values(
        CliCase{"channel without a file",
                {"channel"},
                {},
                0,
                "stable\n",
                "",
                {{"release-channel", std::nullopt}}},
        CliCase{"channel canary",
                {"channel", "canary"},
                {},
                0,
                "canary\n{stamp}\\[INFO\\]\\[cli\\] Wrote release channel canary to "
                "{dir}/release-channel\n",
                "",
                {{"release-channel", "canary"}}},
        CliCase{"channel stable replaces canary",
                {"channel", "stable"},
                {{"release-channel", "canary"}},
                0,
                "stable\n{stamp}\\[INFO\\]\\[cli\\] Wrote release channel stable to "
                "{dir}/release-channel\n",
                "",
                {{"release-channel", "stable"}}},
        CliCase{"channel read canary with line break",
                {"channel"},
                {{"release-channel", "canary\n"}},
                0,
                "canary\n",
                "",
                {}},
        CliCase{"channel read odd white space",
                {"channel"},
                {{"release-channel", "\u00a0\tcanary\u2003\r\n"}},
                0,
                "canary\n",
                "",
                {}},
        CliCase{"channel read capital Canary",
                {"channel"},
                {{"release-channel", "Canary"}},
                0,
                "{stamp}\\[WARN\\]\\[updater\\] Unrecognized channel \"Canary\" in "
                "{dir}/release-channel, "
                "defaulting to stable\nstable\n",
                "",
                {{"release-channel", "Canary"}}},
        CliCase{"channel read non UTF-8",
                {"channel"},
                {{"release-channel", "can\xff\xfe"}},
                0,
                "{stamp}\\[WARN\\]\\[updater\\] Failed to read {dir}/release-channel, defaulting "
                "to stable: "
                ".+\nstable\n",
                "",
                {}},
        CliCase{"channel beta is refused",
                {"channel", "beta"},
                {},
                1,
                "",
                kParseError,
                {{"release-channel", std::nullopt}}},
        CliCase{"channel with surplus argument",
                {"channel", "stable", "x"},
                {},
                1,
                "",
                kParseError,
                {}},
        CliCase{"unknown subcommand", {"bogus"}, {}, 1, "", kParseError, {}},
        CliCase{"feature without name", {"feature"}, {}, 1, "", kParseError, {}},
        CliCase{"feature with bad value",
                {"feature", "mcp", "on"},
                {},
                1,
                "",
                kParseError,
                {{"experimental-feature-mcp", std::nullopt}}},
        CliCase{"feature read default", {"feature", "mcp"}, {}, 0, "disabled\n", "", {}},
        CliCase{
            "feature enable",
            {"feature", "red-control", "enabled"},
            {},
            0,
            "enabled\n{stamp}\\[INFO\\]\\[cli\\] Wrote experimental feature red-control=enabled to "
            "{dir}/experimental-feature-red-control\n",
            "",
            {{"experimental-feature-red-control", "enabled"}}},
        CliCase{"feature read padded enabled",
                {"feature", "mcp"},
                {{"experimental-feature-mcp", " enabled \n"}},
                0,
                "enabled\n",
                "",
                {}},
        CliCase{"feature read non UTF-8",
                {"feature", "mcp"},
                {{"experimental-feature-mcp", "enabled\xff"}},
                0,
                "disabled\n",
                "",
                {}},
        CliCase{"feature read other word",
                {"feature", "mcp"},
                {{"experimental-feature-mcp", "Enabled"}},
                0,
                "disabled\n",
                "",
                {}},
        CliCase{"feature unknown name works",
                {"feature", "future_thing", "enabled"},
                {},
                0,
                "enabled\n{stamp}\\[INFO\\]\\[cli\\] Wrote experimental feature "
                "future_thing=enabled to "
                "{dir}/experimental-feature-future_thing\n",
                "",
                {{"experimental-feature-future_thing", "enabled"}}},
        CliCase{"hostile name dot dot read", {"feature", "../x"}, {}, 0, "disabled\n", "", {}},
        CliCase{"hostile name dot dot write",
                {"feature", "../x", "enabled"},
                {},
                1,
                "",
                kNoFeature,
                {}},
        CliCase{
            "hostile name slash write", {"feature", "a/b", "enabled"}, {}, 1, "", kNoFeature, {}},
        CliCase{
            "hostile name space write", {"feature", "a b", "enabled"}, {}, 1, "", kNoFeature, {}},
        CliCase{"hostile empty name write", {"feature", "", "enabled"}, {}, 1, "", kNoFeature, {}},
        CliCase{"hostile empty name read", {"feature", ""}, {}, 0, "disabled\n", "", {}},
        CliCase{"help",
                {"--help"},
                {},
                0,
                // Name and version of the configured build, then the description.
                "Vellomire " + escape_regex(std::string(build::kAppVersion)) +
                    "\nVellomire desktop tray app\n(.|\n)*channel(.|\n)*",
                "",
                {}},
        CliCase{"short help", {"-h"}, {}, 0, "(.|\n)*feature(.|\n)*", "", {}},
        CliCase{"channel help",
                {"channel", "--help"},
                {},
                0,
                "(.|\n)*Get or set the release channel used for auto-updates(.|\n)*",
                "",
                {}},
        CliCase{"feature help",
                {"feature", "--help"},
                {},
                0,
                "(.|\n)*Get or set an experimental feature(.|\n)*",
                "",
                {}}),
    [](const testing::TestParamInfo<CliCase>& param_info) { return show(param_info.param); });

// Hostile names never create anything outside the configuration folder.
TEST(CommandLineFiles, HostileNamesLeaveNoFileBehind) {
  // All five names share one home, so a file left by any of them is found by the single scan
  // below. ".." and "." are tried here in addition to the table's names.
  AppHome home;
  for (const char* name : {"../x", "a/b", "a b", "..", "."}) {
    auto r = run_to_end({app_executable(), "feature", name, "enabled"}, home.env());
    EXPECT_EQ(r.status, 1) << name;
  }
  // The scan covers the whole home root, not only the configuration folder, so a write that
  // escaped through "../" would show up. Only regular files are listed, so folders the app makes
  // are not counted.
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(home.root.path()))
    if (entry.is_regular_file())
      files.push_back(fs::relative(entry.path(), home.root.path()).string());
  // Only the log file may exist.
  for (const auto& f : files) EXPECT_TRUE(f.ends_with("vellomire-desktop.log")) << f;
}

// The log line of a write appears on stdout and in the log file with the same text.
TEST(CommandLineFiles, WriteShowsInTheLogFileToo) {
  AppHome home;
  auto r = run_to_end({app_executable(), "channel", "canary"}, home.env());
  ASSERT_EQ(r.status, 0) << r.err;
  auto log = read_file(home.log_file());
  // The first stdout line is the echoed value. For "canary\n<stamp>[INFO]...\n", everything after
  // the first newline must equal the whole log file.
  auto newline = r.out.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_EQ(log, r.out.substr(newline + 1));
  // A second run appends.
  r = run_to_end({app_executable(), "channel", "stable"}, home.env());
  ASSERT_EQ(r.status, 0) << r.err;
  auto again = read_file(home.log_file());
  EXPECT_TRUE(again.starts_with(log));
  EXPECT_NE(again.find("Wrote release channel stable"), std::string::npos);
}

// A plain file is written where the configuration folder belongs, so creating the folder fails.
// The exit status and stderr are checked exactly, and stdout must hold a single warning line.
TEST(CommandLineFiles, UnwritableConfigurationFolderFailsTheWrite) {
  AppHome home;
  fs::create_directories(home.root.path() / "config");
  write_file(home.config_dir(), "a file where the folder belongs");
  auto r = run_to_end({app_executable(), "channel", "canary"}, home.env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to write release channel: could not resolve data directory\n");
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex(kStamp + R"(\[WARN\]\[updater\] Failed to create data dir .+: .+\n)")))
      << r.out;
}

// A plain file named "state" in the home root makes even a read-only "channel" run fail. Nothing
// reaches stdout and only the start of stderr is fixed.
TEST(CommandLineFiles, LogFolderThatCannotBeMadeStopsStartUp) {
  AppHome home;
  write_file(home.root.path() / "state", "a file where the folder belongs");
  auto r = run_to_end({app_executable(), "channel"}, home.env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error while running application: ")) << r.err;
}

// ---- no Qt for the command line ----------------------------------------------------------------

struct MapsAtExit {
  // Stays -1 unless a normal exit is seen.
  int status = -1;
  // Remains empty if the exit-event stop never happened.
  std::string maps;  // /proc/<pid>/maps as the process was about to end
};

// Runs argv traced, stops it at its exit (after all its work, before its memory goes) and reads
// which files it has mapped: whatever it loaded along the way, dlopen included, is there.
std::optional<MapsAtExit> maps_at_exit(const std::vector<std::string>& argv,
                                       const EnvChanges& env) {
  // The child applies the environment changes, sends all three standard streams to /dev/null, asks
  // to be traced and execs. The parent first sees the stop caused by the exec. It then sets
  // PTRACE_O_TRACEEXIT, which stops the child once more at exit while its mappings are still in
  // place, and PTRACE_O_EXITKILL, which kills the child if the tracer goes away. It then resumes
  // the child until it exits.
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // This runs only in the child, so the test process's own environment is unchanged. A nullopt
    // value removes the variable.
    for (const auto& [name, value] : env) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // execv needs a null-terminated array of char*. The strings in argv outlive the exec call, and
    // execv does not modify them.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  MapsAtExit result;
  int status = 0;
  // Stopped by the exec: from here on, stop again at the exit.
  if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return std::nullopt;
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
  ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  for (;;) {
    if (::waitpid(pid, &status, 0) != pid) return std::nullopt;
    // A normal exit is the only success path. The status comes back together with the maps read at
    // the earlier exit stop.
    if (WIFEXITED(status)) {
      result.status = WEXITSTATUS(status);
      return result;
    }
    // Death by a signal gives no usable status, so the run counts as failed.
    if (WIFSIGNALED(status)) return std::nullopt;
    // An event stop reports SIGTRAP with the event number in bits 8 and up of status >> 8. With
    // SIGTRAP 5 and PTRACE_EVENT_EXIT 6, this compares against 0x605.
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      result.maps = read_file("/proc/" + std::to_string(pid) + "/maps");
      ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    } else {
      // Any other stop is a signal for the child: pass it on.
      ::ptrace(PTRACE_CONT, pid, nullptr,
               reinterpret_cast<void*>(static_cast<long>(WSTOPSIG(status))));
    }
  }
}

class CommandLineWithoutQt : public testing::TestWithParam<std::vector<std::string>> {};

// The run must exit with 0 and map neither a Qt library nor the shell module.
TEST_P(CommandLineWithoutQt, MapsNoQtLibraryAndNoShell) {
  AppHome home;
  std::vector<std::string> argv{app_executable()};
  argv.insert(argv.end(), GetParam().begin(), GetParam().end());
  auto run = maps_at_exit(argv, home.env());
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 0);
  // Read while the process still had its libraries: the C++ runtime shows.
  ASSERT_NE(run->maps.find("libstdc++"), std::string::npos) << run->maps;
  EXPECT_EQ(run->maps.find("libQt"), std::string::npos) << run->maps;
  EXPECT_EQ(run->maps.find(VELLOMIRE_SHELL_MODULE), std::string::npos) << run->maps;
}

// Nor the network, signature and archive libraries: only an update check or a crash-report
// upload opens the module that links them.
TEST_P(CommandLineWithoutQt, MapsNoNetworkSignatureOrArchiveLibrary) {
  AppHome home;
  std::vector<std::string> argv{app_executable()};
  argv.insert(argv.end(), GetParam().begin(), GetParam().end());
  auto run = maps_at_exit(argv, home.env());
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 0);
  ASSERT_NE(run->maps.find("libstdc++"), std::string::npos) << run->maps;
  // The same absence check applies to each of these names. The failure message names the library
  // that was found.
  for (const char* name :
       {"libcurl", "libssl", "libcrypto", "libsodium", "libarchive", VELLOMIRE_TRANSFER_MODULE})
    EXPECT_EQ(run->maps.find(name), std::string::npos) << name << " in\n" << run->maps;
}

// The probe above sees what the tray app loads: a bundle without its server, started with a
// display (a run without one never loads Qt), gets as far as the set-up, which needs the shell,
// and fails there.
TEST(CommandLineWithoutQtControl, TheTrayAppMapsQtAndTheShell) {
  // Xvfb is the only display used here, so the test is skipped without it.
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb for a display";
  // With -displayfd 1, Xvfb prints its display number on stdout once it is ready. -nolisten tcp
  // keeps it local.
  Subprocess x({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp"}, {});
  ASSERT_TRUE(x.wait_for_stdout("\n", std::chrono::seconds(60))) << x.err();
  AppHome home;
  EnvChanges env = home.env();
  // The display number is the first line Xvfb printed, prefixed with ':' to form a DISPLAY value.
  env["DISPLAY"] = ":" + x.out().substr(0, x.out().find('\n'));
  const auto lonely = bundle_without_server(home, app_executable());
  // Without arguments the tray app starts. That bundle has no server, so it gets as far as set-up
  // and then fails.
  auto run = maps_at_exit({lonely.string()}, env);
  ASSERT_TRUE(run);
  // Status 1 plus Qt and the shell in the maps shows that the probe does see loaded libraries,
  // which gives the absence tests above their meaning.
  EXPECT_EQ(run->status, 1);
  EXPECT_NE(run->maps.find("libQt6Core"), std::string::npos) << run->maps;
  EXPECT_NE(run->maps.find(VELLOMIRE_SHELL_MODULE), std::string::npos) << run->maps;
}

// Each vector holds the arguments after the executable. The same four runs feed both tests of the
// suite.
INSTANTIATE_TEST_SUITE_P(Cli, CommandLineWithoutQt,
                         testing::Values(std::vector<std::string>{"channel"},
                                         std::vector<std::string>{"channel", "canary"},
                                         std::vector<std::string>{"feature", "mcp"},
                                         std::vector<std::string>{"--help"}),
                         [](const testing::TestParamInfo<std::vector<std::string>>& param_info) {
                           // The test name keeps only alphanumeric characters. For example,
                           // {"channel", "canary"} becomes "channelcanary" and {"--help"} becomes
                           // "help".
                           std::string name;
                           for (const auto& a : param_info.param)
                             for (char c : a)
                               if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           return name;
                         });

}  // namespace
}  // namespace vellomire::test
