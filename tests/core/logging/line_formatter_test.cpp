/*
 * Checks that `LineFormatter` turns a spdlog message into one line of the form
 * `[date][time][LEVEL][target] message`. The line uses local time under a `ScopedTimeZone`, drops
 * fractional seconds, and writes the target as given and the message escaped. Each case builds a
 * `log_msg` with an explicit time point through the `format_line` helpers, so the output is fully
 * fixed. The same cases also exercise `escaped` directly, `clone`, the level words via
 * `to_spdlog`, `to_civil_time`, and `rotated_log_file_name`.
 */
#include "core/logging/line_formatter.hpp"

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>

#include <chrono>
#include <string>

#include "core/logging/civil_time.hpp"
#include "core/logging/level_names.hpp"
#include "core/logging/rotating_file_sink.hpp"
#include "core/logging/text_escape.hpp"
#include "logging_test_support.hpp"

namespace vellomire::log {
namespace {

using namespace std::chrono;
using test::ScopedTimeZone;

// 2026-03-01 11:05:09 UTC.
system_clock::time_point example_moment() {
  // `sys_days` plus durations gives a `system_clock` point counted in UTC, so each zone below
  // shifts it by a known amount.
  return sys_days{year{2026} / March / 1} + 11h + 5min + 9s;
}

// Takes the formatter from the caller, so several records can pass through one instance.
std::string format_line(LineFormatter& formatter, system_clock::time_point time,
                        spdlog::level::level_enum level, std::string_view target,
                        std::string_view message) {
  // The time is passed in rather than read from the clock, which is what makes exact string
  // comparison possible.
  spdlog::details::log_msg msg(time, spdlog::source_loc{}, target, level, message);
  spdlog::memory_buf_t out;
  formatter.format(msg, out);
  return std::string(out.data(), out.size());
}

// Uses a fresh formatter for each call, so no earlier record can affect this line.
std::string format_line(system_clock::time_point time, spdlog::level::level_enum level,
                        std::string_view target, std::string_view message) {
  LineFormatter formatter;
  return format_line(formatter, time, level, target, message);
}

TEST(LineFormatter, WritesTheExactLineInLocalTime) {
  // POSIX TZ offsets count west as positive, so `-03:00` means UTC+3: 11:05:09 becomes 14:05:09.
  ScopedTimeZone zone("VLM-03:00");  // three hours east of UTC
  EXPECT_EQ(format_line(example_moment(), spdlog::level::info, "sidecar",
                        "Vellomire server started successfully"),
            "[2026-03-01][14:05:09][INFO][sidecar] Vellomire server started successfully\n");
}

TEST(LineFormatter, LocalTimeCanFallOnThePreviousDay) {
  // UTC-5 takes 02:03:04 back to 21:03:04, which crosses midnight, so the date shown must also
  // move back one day.
  ScopedTimeZone zone("VLM+05:00");  // five hours west of UTC
  auto moment = sys_days{year{2026} / March / 1} + 2h + 3min + 4s;
  EXPECT_EQ(format_line(moment, spdlog::level::warn, "updater", "x"),
            "[2026-02-28][21:03:04][WARN][updater] x\n");
}

TEST(LineFormatter, UtcZoneShowsUtc) {
  ScopedTimeZone zone("UTC0");
  EXPECT_EQ(format_line(example_moment(), spdlog::level::err, "cli", "m"),
            "[2026-03-01][11:05:09][ERROR][cli] m\n");
}

// 09.999 seconds must still print as :09; rounding would give :10.
TEST(LineFormatter, FractionsOfASecondAreDroppedNotRounded) {
  ScopedTimeZone zone("UTC0");
  EXPECT_EQ(format_line(example_moment() + 999ms, spdlog::level::info, "cli", "m"),
            "[2026-03-01][11:05:09][INFO][cli] m\n");
}

// One formatter for all three records, so a cached second or date would show up. Adding 1s gives
// :10, and subtracting 24h keeps the time but moves the date back a day.
TEST(LineFormatter, EachRecordCarriesItsOwnSecond) {
  ScopedTimeZone zone("UTC0");
  LineFormatter formatter;
  auto t = example_moment();
  EXPECT_EQ(format_line(formatter, t, spdlog::level::info, "a", "1"),
            "[2026-03-01][11:05:09][INFO][a] 1\n");
  EXPECT_EQ(format_line(formatter, t + 1s, spdlog::level::info, "a", "2"),
            "[2026-03-01][11:05:10][INFO][a] 2\n");
  EXPECT_EQ(format_line(formatter, t - 24h, spdlog::level::info, "a", "3"),
            "[2026-02-28][11:05:09][INFO][a] 3\n");
}

// Braces and percent signs pass through unchanged, so the message is never treated as a format
// pattern. An empty message still leaves the space after the target.
TEST(LineFormatter, TargetAndMessageAreWrittenVerbatim) {
  ScopedTimeZone zone("UTC0");
  EXPECT_EQ(format_line(example_moment(), spdlog::level::info, kDefaultTarget,
                        "Failed to open browser: {} %s %v \"q\""),
            "[2026-03-01][11:05:09][INFO][vellomire_desktop_lib] Failed to open browser: {} %s %v "
            "\"q\"\n");
  EXPECT_EQ(format_line(example_moment(), spdlog::level::info, "cli", ""),
            "[2026-03-01][11:05:09][INFO][cli] \n");
}

// `name` labels the case both in failure output (`PrintTo`) and in the generated test name.
struct EscapeCase {
  std::string name;
  std::string text;
  std::string shown;
  friend void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }
};

class Escaping : public testing::TestWithParam<EscapeCase> {};

TEST_P(Escaping, ControlCharactersAndStrayBytesAreEscapedTheRestKept) {
  EXPECT_EQ(escaped(GetParam().text), GetParam().shown);
}

// Runs the same cases through the formatter, so the escaping applies inside real log lines too.
TEST_P(Escaping, EveryLineCarriesTheMessageEscaped) {
  ScopedTimeZone zone("UTC0");
  EXPECT_EQ(format_line(example_moment(), spdlog::level::info, "sidecar", GetParam().text),
            "[2026-03-01][11:05:09][INFO][sidecar] " + GetParam().shown + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Escaping,
    testing::Values(
        EscapeCase{"Plain", "Vellomire server started successfully",
                   "Vellomire server started successfully"},
        EscapeCase{"Empty", "", ""}, EscapeCase{"TabKept", "a\tb", "a\tb"},
        EscapeCase{"BackslashesAndQuotesKept", R"(C:\x "q" \n)", R"(C:\x "q" \n)"},
        EscapeCase{"Nul", std::string("a\0b", 3), "a\\0b"},
        EscapeCase{"ColourEscape", "\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
        EscapeCase{"CarriageReturn", "ok\rforged", "ok\\rforged"},
        EscapeCase{"NewlineInside", "v1\n[2026-03-01][11:05:09][INFO][updater] Update installed",
                   "v1\\n[2026-03-01][11:05:09][INFO][updater] Update installed"},
        EscapeCase{"OtherC0", "\x01\x07\x08\x0b\x0c\x1f", "\\u{1}\\u{7}\\u{8}\\u{b}\\u{c}\\u{1f}"},
        EscapeCase{"Del", "a\x7f", "a\\u{7f}"},
        EscapeCase{"NextLineAsUtf8",
                   "a\xc2\x85"
                   "b",
                   "a\\u{85}b"},
        EscapeCase{"CsiAsUtf8",
                   "\xc2\x9b"
                   "31m",
                   "\\u{9b}31m"},
        EscapeCase{"C1EdgesAsUtf8", "\xc2\x80\xc2\x9f\xc2\xa0", "\\u{80}\\u{9f}\xc2\xa0"},
        EscapeCase{"NextLineAsRawByte",
                   "a\x85"
                   "b",
                   "a\\x85b"},
        EscapeCase{"CsiAsRawByte",
                   "\x9b"
                   "31m",
                   "\\x9b31m"},
        EscapeCase{"ValidMultiByteKept",
                   "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd",
                   "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd"},
        EscapeCase{"InvalidBytes", "\xff\xfe", "\\xff\\xfe"},
        EscapeCase{"TruncatedSequence", "ok\xe2\x82", "ok\\xe2\\x82"},
        EscapeCase{"TruncatedBeforeValid", "\xe2\x82\xc3\xa9", "\\xe2\\x82\xc3\xa9"},
        EscapeCase{"Overlong", "\xc0\xaf", "\\xc0\\xaf"},
        EscapeCase{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        EscapeCase{"AboveMax", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}),
    [](const auto& p) { return p.param.name; });

// A clone must give the same bytes as the original for one message.
TEST(LineFormatter, CloneFormatsTheSame) {
  ScopedTimeZone zone("UTC0");
  LineFormatter original;
  auto copy = original.clone();
  spdlog::details::log_msg msg(example_moment(), spdlog::source_loc{}, "sidecar",
                               spdlog::level::info, "m");
  spdlog::memory_buf_t a, b;
  original.format(msg, a);
  copy->format(msg, b);
  EXPECT_EQ(std::string(a.data(), a.size()), std::string(b.data(), b.size()));
}

struct LevelCase {
  Level level;
  std::string_view word;
};

class LevelWord : public testing::TestWithParam<LevelCase> {};

// `to_spdlog` maps each `Level` to the spdlog level, and the formatter prints the matching
// upper-case word.
TEST_P(LevelWord, ShowsTheLevelWord) {
  ScopedTimeZone zone("UTC0");
  EXPECT_EQ(format_line(example_moment(), to_spdlog(GetParam().level), "sidecar", "m"),
            "[2026-03-01][11:05:09][" + std::string(GetParam().word) + "][sidecar] m\n");
}

INSTANTIATE_TEST_SUITE_P(AllLevels, LevelWord,
                         testing::Values(LevelCase{Level::Error, "ERROR"},
                                         LevelCase{Level::Warn, "WARN"},
                                         LevelCase{Level::Info, "INFO"},
                                         LevelCase{Level::Debug, "DEBUG"},
                                         LevelCase{Level::Trace, "TRACE"}));

// `CivilTime` holds year, month, day, hour, minute and second in that order, taken in the local
// zone, as with the 14:05:09 seen above.
TEST(CivilTime, FollowsTheLocalZone) {
  ScopedTimeZone zone("VLM-03:00");
  EXPECT_EQ(to_civil_time(example_moment()), (CivilTime{2026, 3, 1, 14, 5, 9}));
}

// Fields are zero-padded to fixed width, with dashes inside the date and inside the time and
// underscores between the parts.
TEST(RotatedLogFileName, JoinsDateAndTimeWithDashesAndUnderscores) {
  EXPECT_EQ(rotated_log_file_name(CivilTime{2026, 3, 1, 14, 5, 9}),
            "vellomire-desktop_2026-03-01_14-05-09.log");
  EXPECT_EQ(rotated_log_file_name(CivilTime{2026, 12, 31, 23, 59, 58}),
            "vellomire-desktop_2026-12-31_23-59-58.log");
}

}  // namespace
}  // namespace vellomire::log
