/*
 * Tests for parse_command_line against the CLI schema built into the program, using a fixed
 * program name and version. The parse helper puts the program name in front as the first argument,
 * so each case lists only what follows it. Accepted lines are checked for their subcommand name
 * and values, rejected ones for the "failed to parse arguments: " prefix followed by some text of
 * the parser's own, and the help and version flags for where their values land.
 */
#include "core/cli/parser.hpp"

#include <gtest/gtest.h>

#include "core/settings/build_settings.hpp"

namespace vellomire::cli {
namespace {

// Takes args by value, so inserting the program name leaves the test parameter untouched.
Result<ArgMatches> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "vellomire-desktop");
  return parse_command_line(nlohmann::json::parse(build::kCliSchemaJson),
                            ProgramInfo{"Vellomire", "2026.45.0"}, args);
}

// subcommand is nullopt for a line that should start the app; a nullopt entry in values means
// value_of must report that value as absent.
struct Parsed {
  std::vector<std::string> args;
  std::optional<std::string> subcommand;
  std::map<std::string, std::optional<std::string>> values;  // of the subcommand
};

class ParsesCommandLine : public testing::TestWithParam<Parsed> {};

TEST_P(ParsesCommandLine, YieldsSubcommandAndValues) {
  const auto& c = GetParam();
  auto m = parse(c.args);
  ASSERT_TRUE(m) << m.error();
  // None of these lines asks for help, so no help text may appear at the top level.
  EXPECT_FALSE(m->args.contains("help"));
  if (!c.subcommand) {
    EXPECT_FALSE(m->subcommand);
    return;
  }
  ASSERT_TRUE(m->subcommand);
  EXPECT_EQ(m->subcommand->name, *c.subcommand);
  for (const auto& [name, value] : c.values) {
    EXPECT_EQ(m->subcommand->matches->value_of(name), value) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cli, ParsesCommandLine,
    testing::Values(
        Parsed{{}, std::nullopt, {}}, Parsed{{"channel"}, "channel", {{"value", std::nullopt}}},
        Parsed{{"channel", "canary"}, "channel", {{"value", "canary"}}},
        Parsed{{"channel", "stable"}, "channel", {{"value", "stable"}}},
        Parsed{{"feature", "mcp"}, "feature", {{"name", "mcp"}, {"value", std::nullopt}}},
        Parsed{{"feature", "red-control", "enabled"},
               "feature",
               {{"name", "red-control"}, {"value", "enabled"}}},
        // Names are not the parser's business: validation comes with the files.
        Parsed{
            {"feature", "a b", "disabled"}, "feature", {{"name", "a b"}, {"value", "disabled"}}}));

// Each rejected line holds a value the schema does not accept (including "Stable", so case
// counts), an extra positional, a feature with no name, or an unknown subcommand or flag.
class RejectsCommandLine : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(RejectsCommandLine, WithParserText) {
  auto m = parse(GetParam());
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().starts_with("failed to parse arguments: ")) << m.error();
  // The prefix alone is not enough: the parser's own reason must follow it.
  EXPECT_GT(m.error().size(), std::string("failed to parse arguments: ").size());
}

INSTANTIATE_TEST_SUITE_P(Cli, RejectsCommandLine,
                         testing::Values(std::vector<std::string>{"channel", "beta"},
                                         std::vector<std::string>{"channel", "Stable"},
                                         std::vector<std::string>{"channel", "stable", "extra"},
                                         std::vector<std::string>{"feature"},
                                         std::vector<std::string>{"feature", "mcp", "on"},
                                         std::vector<std::string>{"feature", "mcp", "enabled", "x"},
                                         std::vector<std::string>{"bogus"},
                                         std::vector<std::string>{"--bogus"}));

// The help text begins with the name and version line, then the description, and mentions both
// subcommands; "-h" and "--help" give the same result.
TEST(CliHelp, TopLevelHelpCarriesDescriptionAndSubcommands) {
  for (const char* flag : {"--help", "-h"}) {
    auto m = parse({flag});
    ASSERT_TRUE(m) << m.error();
    auto help = m->value_of("help");
    ASSERT_TRUE(help);
    EXPECT_TRUE(help->starts_with("Vellomire 2026.45.0\nVellomire desktop tray app\n")) << *help;
    EXPECT_NE(help->find("channel"), std::string::npos);
    EXPECT_NE(help->find("feature"), std::string::npos);
    EXPECT_FALSE(m->subcommand);
  }
}

// Help asked after a subcommand arrives on the subcommand's matches, and the top level then has no
// help.
TEST(CliHelp, SubcommandHelpArrivesOnTheSubcommand) {
  auto m = parse({"feature", "--help"});
  ASSERT_TRUE(m) << m.error();
  EXPECT_FALSE(m->value_of("help"));
  ASSERT_TRUE(m->subcommand);
  EXPECT_EQ(m->subcommand->name, "feature");
  auto help = m->subcommand->matches->value_of("help");
  ASSERT_TRUE(help);
  EXPECT_NE(help->find("Get or set an experimental feature"), std::string::npos) << *help;
}

// The version flag is present as an argument with no value, and there is neither a subcommand nor
// help.
TEST(CliVersion, ComesBackWithoutValueAndWithoutSubcommand) {
  auto m = parse({"--version"});
  ASSERT_TRUE(m) << m.error();
  ASSERT_TRUE(m->args.contains("version"));
  EXPECT_FALSE(m->args.at("version").value);
  EXPECT_FALSE(m->subcommand);
  EXPECT_FALSE(m->value_of("help"));
}

}  // namespace
}  // namespace vellomire::cli
