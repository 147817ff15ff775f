/*
 * Tests for handle_cli, which takes a parse result, the preferences and two streams, and returns
 * either an exit status or nullopt, meaning the app itself should start. Each test builds
 * ArgMatches by hand through with_subcommand, runs it against preferences rooted in a temporary
 * folder, and then checks what reached standard output, standard error, the preference files and
 * the recording log. A parameterized suite sends output into a stream that refuses every byte, to
 * show that each answer path turns a failed write into status one and a reason on standard error.
 */
#include "core/cli/handle_cli.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <streambuf>

#include "support/recording_log.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::cli {
namespace {

// Only the subcommand is set and the top-level args stay empty; each map entry becomes an argument
// of the subcommand, and a nullopt value stands for an argument given without a value.
ArgMatches with_subcommand(std::string name,
                           std::map<std::string, std::optional<std::string>> values) {
  auto sub = std::make_shared<ArgMatches>();
  for (auto& [k, v] : values) sub->args[k] = ArgData{v};
  ArgMatches m;
  m.subcommand = SubcommandMatches{std::move(name), sub};
  return m;
}

// Preferences live under the temporary home with app id "com.example.test", so files land at
// home/com.example.test/<name>, and the log records what handle_cli writes during the test.
class HandleCli : public testing::Test {
 protected:
  test::TempDir home;
  prefs::Preferences prefs{home.path(), "com.example.test"};
  test::RecordingLog log;
  std::ostringstream out, err;

  // out and err keep everything written during a test; tests that call handle more than once reset
  // out with str("") between calls.
  std::optional<int> handle(const Result<ArgMatches>& m) { return handle_cli(m, prefs, out, err); }
};

TEST_F(HandleCli, ParseErrorGoesToStandardErrorWithStatusOne) {
  Result<ArgMatches> m = fail("failed to parse arguments: nope");
  EXPECT_EQ(handle(m), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "failed to parse arguments: nope\n");
}

// A top-level version flag with no subcommand also yields nullopt and prints nothing, so the app
// is left to deal with it.
TEST_F(HandleCli, NoSubcommandStartsTheApp) {
  EXPECT_EQ(handle(ArgMatches{}), std::nullopt);
  ArgMatches version;
  version.args["version"] = ArgData{};
  EXPECT_EQ(handle(version), std::nullopt);
  EXPECT_EQ(out.str(), "");
}

// An empty help text counts as no help at all: nothing is printed and the app starts.
TEST_F(HandleCli, HelpIsPrintedOnlyWhenNonEmpty) {
  ArgMatches empty_help;
  empty_help.args["help"] = ArgData{""};
  EXPECT_EQ(handle(empty_help), std::nullopt);
  EXPECT_EQ(out.str(), "");

  ArgMatches help;
  help.args["help"] = ArgData{"usage text"};
  EXPECT_EQ(handle(help), 0);
  EXPECT_EQ(out.str(), "usage text\n");

  out.str("");
  auto sub_help = with_subcommand("channel", {{"help", "channel usage"}});
  EXPECT_EQ(handle(sub_help), 0);
  EXPECT_EQ(out.str(), "channel usage\n");
}

// A write echoes the new value, stores it without a trailing newline, and logs exactly one Info
// record under target "cli"; a later read with a nullopt value gets the stored value back.
TEST_F(HandleCli, ChannelWriteThenReadBack) {
  EXPECT_EQ(handle(with_subcommand("channel", {{"value", "canary"}})), 0);
  auto path = home.path() / "com.example.test" / "release-channel";
  EXPECT_EQ(out.str(), "canary\n");
  EXPECT_EQ(test::read_file(path), "canary");
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0],
            (test::LogRecord{log::Level::Info, "cli",
                             "Wrote release channel canary to " + path.string()}));

  out.str("");
  EXPECT_EQ(handle(with_subcommand("channel", {{"value", std::nullopt}})), 0);
  EXPECT_EQ(out.str(), "canary\n");
}

// With no file written yet, a read falls back to "stable" and logs nothing.
TEST_F(HandleCli, ChannelReadDefaultsToStable) {
  EXPECT_EQ(handle(with_subcommand("channel", {})), 0);
  EXPECT_EQ(out.str(), "stable\n");
  EXPECT_TRUE(log.records().empty());
}

TEST_F(HandleCli, FeatureWriteAndRead) {
  EXPECT_EQ(handle(with_subcommand("feature", {{"name", "mcp"}, {"value", "enabled"}})), 0);
  auto path = home.path() / "com.example.test" / "experimental-feature-mcp";
  EXPECT_EQ(out.str(), "enabled\n");
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].message, "Wrote experimental feature mcp=enabled to " + path.string());
  EXPECT_EQ(log.records()[0].target, "cli");

  out.str("");
  EXPECT_EQ(handle(with_subcommand("feature", {{"name", "mcp"}})), 0);
  EXPECT_EQ(out.str(), "enabled\n");
  out.str("");
  // A feature that was never written reads as "disabled".
  EXPECT_EQ(handle(with_subcommand("feature", {{"name", "red-control"}})), 0);
  EXPECT_EQ(out.str(), "disabled\n");
}

// The bad name is rejected only on a write; out still holds the earlier "disabled" line because
// out is not reset between the two calls.
TEST_F(HandleCli, InvalidFeatureNameReadsDisabledAndCannotBeWritten) {
  EXPECT_EQ(handle(with_subcommand("feature", {{"name", "a b"}})), 0);
  EXPECT_EQ(out.str(), "disabled\n");
  EXPECT_EQ(handle(with_subcommand("feature", {{"name", "a b"}, {"value", "enabled"}})), 1);
  EXPECT_EQ(err.str(), "Failed to write experimental feature: invalid experimental feature name\n");
  EXPECT_EQ(out.str(), "disabled\n");
}

// These preferences are rooted elsewhere, and a regular file sits where the app's folder would be,
// so the folder cannot be made.
TEST_F(HandleCli, UnwritableFolderFailsTheChannelWrite) {
  // A file where the configuration folder should be.
  test::TempDir other;
  test::write_file(other.path() / "com.example.test", "not a folder");
  prefs::Preferences blocked(other.path(), "com.example.test");
  EXPECT_EQ(handle_cli(with_subcommand("channel", {{"value", "stable"}}), blocked, out, err), 1);
  EXPECT_EQ(err.str(), "Failed to write release channel: could not resolve data directory\n");
  EXPECT_EQ(out.str(), "");
}

// A standard output that refuses every byte, as /dev/full does.
class FullBuffer final : public std::streambuf {
 protected:
  // Single-character and bulk writes both fail and set errno to ENOSPC, so whichever path the
  // stream takes, it fails, and the expected reason reads "No space left on device (os error 28)".
  int_type overflow(int_type) override {
    errno = ENOSPC;
    return traits_type::eof();
  }
  std::streamsize xsputn(const char*, std::streamsize) override {
    errno = ENOSPC;
    return 0;
  }
};

struct FullOutputCase {
  const char* name;
  ArgMatches matches;
};

// Lets gtest print a case by its name instead of dumping the bytes of the struct.
void PrintTo(const FullOutputCase& c, std::ostream* os) {
  *os << c.name;
}

// Inherits HandleCli for the shared prefs and err; each case passes its own refusing stream in
// place of out.
class AnswerThatCannotBeWritten : public HandleCli,
                                  public testing::WithParamInterface<FullOutputCase> {};

// Every answer that reaches standard output: one that cannot be written fails the command.
TEST_P(AnswerThatCannotBeWritten, EndsWithStatusOneAndTheReason) {
  FullBuffer full;
  std::ostream full_out(&full);
  EXPECT_EQ(handle_cli(GetParam().matches, prefs, full_out, err), 1);
  EXPECT_EQ(err.str(),
            "Failed to write to standard output: No space left on device (os error 28)\n");
}

ArgMatches top_level_help() {
  ArgMatches m;
  m.args["help"] = ArgData{"usage text"};
  return m;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerThatCannotBeWritten,
    testing::Values(
        FullOutputCase{"ChannelRead", with_subcommand("channel", {})},
        FullOutputCase{"ChannelWrite", with_subcommand("channel", {{"value", "canary"}})},
        FullOutputCase{"FeatureRead", with_subcommand("feature", {{"name", "mcp"}})},
        FullOutputCase{"FeatureWrite",
                       with_subcommand("feature", {{"name", "mcp"}, {"value", "enabled"}})},
        FullOutputCase{"Help", top_level_help()},
        FullOutputCase{"SubcommandHelp", with_subcommand("channel", {{"help", "usage"}})}),
    [](const auto& p) { return std::string(p.param.name); });

// A failed echo does not undo the write: the file holds "canary" and the log has its record, even
// though the status is 1.
TEST_F(HandleCli, AWriteWhoseAnswerCannotBeShownIsStillWrittenAndLogged) {
  FullBuffer full;
  std::ostream full_out(&full);
  EXPECT_EQ(handle_cli(with_subcommand("channel", {{"value", "canary"}}), prefs, full_out, err), 1);
  auto path = home.path() / "com.example.test" / "release-channel";
  EXPECT_EQ(test::read_file(path), "canary");
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].message, "Wrote release channel canary to " + path.string());
}

}  // namespace
}  // namespace vellomire::cli
