/*
 * Tests how the app replaces its installed bundle: the shell and AppleScript quoting, the command
 * builders for an elevated replace, and the Linux and macOS operation classes that run those
 * commands. One list of hostile names goes through every quoting path. Real /bin/sh runs check
 * that quoted text stays inert and that a replace moves only the folders it names. A recording
 * runner takes the place of the command runner, so each class's calls can be compared with the
 * builders' argument lists. One test also runs the privileged script itself, without pkexec.
 */
#include "platform/bundle_ops.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/bundle_ops_linux.hpp"
#include "platform/bundle_ops_macos.hpp"
#include "platform/script_quoting.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::platform {
namespace {

namespace fs = std::filesystem;

// Records each command and answers with a fixed status.
class RecordingRunner : public updates::CommandRunner {
 public:
  // The runner keeps a reference to the caller's vector, so that vector must outlive every ops
  // object that owns the runner. Every call answers with the same status: 0 by default, and 126 or
  // 1 below to stand for a cancel.
  explicit RecordingRunner(std::vector<std::vector<std::string>>& commands, int status = 0)
      : commands_(commands), status_(status) {}
  // The command is recorded before the status is returned, so a failing status still leaves its
  // command in the list. The tests compare the whole list in call order.
  Result<int> run(const std::vector<std::string>& argv) override {
    commands_.push_back(argv);
    return status_;
  }

 private:
  std::vector<std::vector<std::string>>& commands_;
  int status_;
};

// Names that would change a command if any of them reached a shell or AppleScript unquoted.
const std::vector<std::string> kHostileNames = {
    "plain",
    "with space",
    "it's",
    "'''",
    "double\"quote",
    "back\\slash\\",
    "$(touch MARKER)",
    "`touch MARKER`",
    "new\nline; touch MARKER",
    "tab\tand\rreturn",
    "\" with administrator privileges\ndo shell script \"touch MARKER",
    "-rf",
    "semi;colon && touch MARKER || x",
    "star * ? [a]",
    "caf\xc3\xa9 ~ ! # %",
};

// Replaces every MARKER with the real marker path, so an injected "touch" would create a file the
// test can look for. For example, "`touch MARKER`" becomes "`touch <dir>/marker`".
std::string with_marker(std::string name, const fs::path& marker) {
  for (auto at = name.find("MARKER"); at != std::string::npos; at = name.find("MARKER"))
    name.replace(at, 6, marker.string());
  return name;
}

// All names share one marker, so a leak from any name fails that name and every name after it.
TEST(ShellQuote, KeepsEveryCharacterInertInARealShell) {
  test::TempDir dir;
  const auto marker = dir / "marker";
  for (const auto& raw : kHostileNames) {
    const auto name = with_marker(raw, marker);
    SCOPED_TRACE(name);
    // The bar after %s shows how many arguments reached printf: a split "with space" would print
    // "with|space|" instead of "with space|".
    const auto ran = test::run_to_end({"/bin/sh", "-c", "printf '%s|' " + shell_quote(name)}, {});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, name + "|");
    EXPECT_FALSE(fs::exists(marker));
  }
}

// Each name gets a fresh folder because the run moves the bundle and the replacement away.
TEST(ReplaceShellCommand, ReplacesTheBundleAndNothingElseWhateverThePathsHold) {
  for (const auto& raw : kHostileNames) {
    test::TempDir dir;
    const auto marker = dir / "marker";
    const auto name = with_marker(raw, marker);
    SCOPED_TRACE(name);
    const auto bundle = dir / (name + ".app");
    const auto replacement = dir / ("new " + name);
    fs::create_directories(bundle / "Contents");
    test::write_file(bundle / "Contents/app", "old");
    fs::create_directories(replacement / "Contents");
    test::write_file(replacement / "Contents/app", "new");
    test::write_file(dir / "bystander", "keep");

    // The aside path holds an apostrophe and $HOME, so the third path is checked for quoting too.
    const auto aside = dir / "the old one's $HOME";
    // The last argument is false, which leaves out the chown to root:wheel (see below), so the
    // command runs as this user.
    const auto ran = test::run_to_end(
        {"/bin/sh", "-c", replace_shell_command(bundle, replacement, aside, false)}, {});
    EXPECT_EQ(ran.status, 0) << ran.err;
    // On success the bundle holds the new contents, the aside folder holds the old ones, the
    // replacement has moved away, and the bystander file is unchanged.
    EXPECT_EQ(test::read_file(bundle / "Contents/app"), "new");
    EXPECT_EQ(test::read_file(aside / "Contents/app"), "old");
    EXPECT_FALSE(fs::exists(replacement));
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(test::read_file(dir / "bystander"), "keep");
  }
}

// Reads one AppleScript string literal the way the script compiler does; none when the text is
// not exactly one literal.
std::optional<std::string> read_applescript_literal(std::string_view literal) {
  // A literal needs a quote at each end, so "\"\"" gives an empty text and a lone "\"" gives none.
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return std::nullopt;
  std::string text;
  for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
    const char c = literal[i];
    if (c == '"') return std::nullopt;  // the literal would end here
    if (c != '\\') {
      text += c;
      continue;
    }
    // A backslash just before the closing quote would escape that quote. For example, "\"a\\\""
    // reaches this check with i = 3 and size 4, so it is refused.
    if (++i + 1 >= literal.size()) return std::nullopt;
    switch (literal[i]) {
      case '\\':
        text += '\\';
        break;
      case '"':
        text += '"';
        break;
      case 'n':
        text += '\n';
        break;
      case 'r':
        text += '\r';
        break;
      case 't':
        text += '\t';
        break;
      // Only the five escapes above are accepted, so a literal that depends on any other escape
      // fails the test.
      default:
        return std::nullopt;
    }
  }
  return text;
}

// The literal may hold no raw newline: a name with "\n" has to appear as an escape, or the rest of
// the name would become a new line of script.
TEST(AppleScriptString, IsOneLiteralHoldingExactlyTheText) {
  for (const auto& name : kHostileNames) {
    SCOPED_TRACE(name);
    const auto literal = applescript_string(name);
    EXPECT_EQ(literal.find('\n'), std::string::npos);
    EXPECT_EQ(read_applescript_literal(literal), name);
  }
}

// The script text is split into prefix, literal and suffix, and the decoded literal must equal the
// replace command exactly. A name that closes the literal early, such as the one that adds "with
// administrator privileges", would fail this.
TEST(OsascriptReplaceCommand, RunsTheQuotedShellCommandWithAdministratorPrivileges) {
  for (const auto& name : kHostileNames) {
    SCOPED_TRACE(name);
    const fs::path bundle = "/Applications/" + name + ".app";
    const fs::path replacement = "/tmp/x/" + name;
    const auto argv = osascript_replace_command(bundle, replacement, replacement / "old", false);
    ASSERT_EQ(argv.size(), 3U);
    EXPECT_EQ(argv[0], "/usr/bin/osascript");
    EXPECT_EQ(argv[1], "-e");
    const std::string prefix = "do shell script ";
    const std::string suffix = " with administrator privileges";
    ASSERT_TRUE(argv[2].starts_with(prefix) && argv[2].ends_with(suffix)) << argv[2];
    const auto literal =
        argv[2].substr(prefix.size(), argv[2].size() - prefix.size() - suffix.size());
    EXPECT_EQ(read_applescript_literal(literal),
              replace_shell_command(bundle, replacement, replacement / "old", false));
  }
  // Worked form: the bundle is moved aside, then the new bundle is moved in. If that second move
  // fails, the old bundle is moved back and the command exits with 1.
  EXPECT_EQ(
      replace_shell_command("/Applications/A.app", "/tmp/n", "/tmp/o", false),
      "/bin/mv -f -- '/Applications/A.app' '/tmp/o' && { /bin/mv -f -- '/tmp/n' "
      "'/Applications/A.app' || { /bin/mv -f -- '/tmp/o' '/Applications/A.app'; exit 1; }; }");
  // With the ownership flag, a recursive chown of the new bundle comes first, joined by &&, so if
  // the chown fails nothing is moved.
  EXPECT_TRUE(replace_shell_command("/Applications/A.app", "/tmp/n", "/tmp/o", true)
                  .starts_with("/usr/sbin/chown -R -h root:wheel -- '/tmp/n' && /bin/mv"));
}

// The script is fixed text, and the paths follow "vellomire-replace" (the script's $0) as separate
// arguments, so no path is ever read as script. The last argument is "0:0" with the ownership flag
// and empty without it.
TEST(PkexecCommands, PassEachPathAsOneArgument) {
  for (const auto& name : kHostileNames) {
    SCOPED_TRACE(name);
    const fs::path bundle = "/opt/" + name;
    const fs::path replacement = "/opt/.update-new " + name;
    EXPECT_EQ(pkexec_replace_command(bundle, replacement, "/tmp/old", true),
              (std::vector<std::string>{"/usr/bin/pkexec", "/bin/sh", "-c",
                                        std::string(kPrivilegedReplaceScript), "vellomire-replace",
                                        bundle.string(), replacement.string(), "/tmp/old", "0:0"}));
    EXPECT_EQ(pkexec_replace_command(bundle, replacement, "/tmp/old", false).back(), "");
    // The "--" ends option parsing, so no path can be read as an option of touch.
    EXPECT_EQ(touch_command(bundle),
              (std::vector<std::string>{"/usr/bin/touch", "--", bundle.string()}));
  }
}

// Each privileged replace runs exactly one pkexec command. A status of 126 is reported as a
// failure and is not retried, since only one command is recorded.
TEST(LinuxBundleOps, AsksTheAdministratorOnceAndReportsACancel) {
  std::vector<std::vector<std::string>> commands;
  LinuxBundleOps ops(std::make_unique<RecordingRunner>(commands));
  ASSERT_TRUE(ops.privileged_replace("/opt/app", "/opt/.new", "/tmp/u/old", false));
  EXPECT_EQ(commands, (std::vector<std::vector<std::string>>{
                          pkexec_replace_command("/opt/app", "/opt/.new", "/tmp/u/old", false)}));
  commands.clear();
  LinuxBundleOps cancelled(std::make_unique<RecordingRunner>(commands, 126));
  EXPECT_FALSE(cancelled.privileged_replace("/opt/app", "/opt/.new", "/tmp/u/old", false));
  EXPECT_EQ(commands.size(), 1U);
  commands.clear();
  ops.touch("/opt/app");
  EXPECT_EQ(commands, std::vector<std::vector<std::string>>{touch_command("/opt/app")});
}

// Without pkexec nobody can be asked: the failure says so instead of naming a failed spawn.
TEST(LinuxBundleOps, SaysWhenNoPrivilegeHelperIsInstalled) {
  // This runner fails every run the way a spawn of a missing program reads.
  class Missing : public updates::CommandRunner {
   public:
    Result<int> run(const std::vector<std::string>& argv) override {
      return fail("Failed to run " + argv[0] + ": No such file or directory (os error 2)");
    }
  };
  LinuxBundleOps ops(std::make_unique<Missing>());
  auto replaced = ops.privileged_replace("/opt/app", "/opt/.new", "/tmp/u/old", false);
  ASSERT_FALSE(replaced);
  // The expected message depends on this machine. When /usr/bin/pkexec exists, the runner's error
  // is passed through. When it does not, the error names the missing helper and /opt, the parent
  // folder of the bundle.
  if (::access("/usr/bin/pkexec", X_OK) == 0) {
    EXPECT_EQ(replaced.error(),
              "Failed to run /usr/bin/pkexec: No such file or directory (os error 2)");
  } else {
    EXPECT_TRUE(replaced.error().starts_with("no privilege helper is installed (/usr/bin/pkexec: "))
        << replaced.error();
    EXPECT_TRUE(
        replaced.error().ends_with(") to replace the app in /opt, which this user cannot "
                                   "change"))
        << replaced.error();
  }
}

// The administrator's script itself, run without pkexec on folders of our own: the new bundle
// takes the place, or the installed one is back where it was.
TEST(PrivilegedReplaceScript, ReplacesOrPutsTheBundleBack) {
  // The script runs twice: once with the new bundle present, where it must succeed, and once with
  // it missing, where it must fail and leave the old bundle in its place.
  for (const bool new_one_there : {true, false}) {
    SCOPED_TRACE(new_one_there ? "new bundle present" : "new bundle missing");
    test::TempDir dir;
    // A ";", "$(id)" and "*" in the name check that the script uses its path arguments quoted.
    const auto bundle = dir / "my app; $(id) *";
    fs::create_directory(bundle);
    test::write_file(bundle / "which", "old");
    const auto incoming = dir / "in coming";
    if (new_one_there) {
      fs::create_directory(incoming);
      test::write_file(incoming / "which", "new");
    }
    auto argv = pkexec_replace_command(bundle, incoming, dir / "aside", false);
    // Dropping pkexec makes argv begin at /bin/sh, with the same script and arguments.
    argv.erase(argv.begin());  // no pkexec: the script runs as this user
    auto status = updates::SpawnRunner().run(argv);
    ASSERT_TRUE(status) << status.error();
    // The status is 0 exactly when the new bundle was there to move in.
    EXPECT_EQ(*status == 0, new_one_there);
    EXPECT_EQ(test::read_file(bundle / "which"), new_one_there ? "new" : "old");
    EXPECT_EQ(fs::exists(dir / "aside/which"), new_one_there);
  }
}

// The exchange and rename results are error codes, where an empty code is success. Exchanging with
// a missing folder reports no_such_file_or_directory.
TEST(LinuxBundleOps, ExchangesTwoFoldersInOneStep) {
  test::TempDir dir;
  fs::create_directory(dir / "a");
  fs::create_directory(dir / "b");
  test::write_file(dir / "a/which", "a");
  test::write_file(dir / "b/which", "b");
  std::vector<std::vector<std::string>> commands;
  LinuxBundleOps ops(std::make_unique<RecordingRunner>(commands));
  ASSERT_FALSE(ops.exchange(dir / "a", dir / "b"));
  EXPECT_EQ(test::read_file(dir / "a/which"), "b");
  EXPECT_EQ(test::read_file(dir / "b/which"), "a");
  EXPECT_EQ(ops.exchange(dir / "a", dir / "missing"), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(ops.rename(dir / "a", dir / "c"));
  EXPECT_TRUE(fs::exists(dir / "c/which"));
}

// On macOS the exchange goes through the injected swap function and not the runner. The privileged
// replace and the touch each run one command, recorded in order.
TEST(MacBundleOps, SwapsThroughTheSystemCallAndRunsOneOsascript) {
  std::vector<std::vector<std::string>> commands;
  std::vector<std::pair<fs::path, fs::path>> swaps;
  // The injected swap records both paths and reports success, so no real system call is made.
  MacBundleOps ops(std::make_unique<RecordingRunner>(commands),
                   [&swaps](const fs::path& a, const fs::path& b) {
                     swaps.emplace_back(a, b);
                     return std::error_code();
                   });
  EXPECT_FALSE(ops.exchange("/Applications/.new", "/Applications/V.app"));
  EXPECT_EQ(
      swaps,
      (std::vector<std::pair<fs::path, fs::path>>{{"/Applications/.new", "/Applications/V.app"}}));
  ASSERT_TRUE(ops.privileged_replace("/Applications/V.app", "/tmp/new", "/tmp/old", true));
  ops.touch("/Applications/V.app");
  EXPECT_EQ(commands,
            (std::vector<std::vector<std::string>>{
                osascript_replace_command("/Applications/V.app", "/tmp/new", "/tmp/old", true),
                touch_command("/Applications/V.app")}));

  // The user cancelling ends osascript with a status other than 0.
  MacBundleOps cancelled(std::make_unique<RecordingRunner>(commands, 1));
  // Any nonzero status from osascript counts as a failure.
  EXPECT_FALSE(cancelled.privileged_replace("/Applications/V.app", "/tmp/new", "/tmp/old", false));
#if !defined(__APPLE__)
  // This object was built without a swap function. On builds other than Apple's, its exchange
  // answers not_supported.
  EXPECT_EQ(cancelled.exchange("/a", "/b"), std::errc::not_supported);
#endif
}

// A factory for the platform the tests are built for must return an object.
TEST(CurrentPlatform, MakesBundleOps) {
  EXPECT_NE(make_bundle_ops(), nullptr);
}

}  // namespace
}  // namespace vellomire::platform
