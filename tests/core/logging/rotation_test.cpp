/*
 * Tests when the logger rotates its file: a line that would take the file past the size limit
 * first moves the current file to a name stamped with the clock, and the line then goes to a fresh
 * file. Each test builds a logger over a temporary folder and writes lines. It then checks the
 * folder's sorted file names, each file's content against a one-line regex, and the errors the
 * logger reported about itself. Cases cover exact byte boundaries, same-second name clashes, files
 * changed by other processes, and a rename the system refuses.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include "core/logging/app_logger.hpp"
#include "logging_test_support.hpp"

namespace vellomire::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test::read_file;
using test::write_file;
using testing::ElementsAre;
using testing::IsEmpty;

using test::kDated;
using test::kLog;

// The size of a line at INFO for `target` and `message`: the stamp has a fixed width.
std::size_t line_size(std::string_view target, std::string_view message) {
  // The literal is a whole line with an empty target and message, 32 bytes, so line_size("t", "m")
  // is 34 and line_size("t", "one") is 36.
  return std::string_view("[2026-03-01][11:05:09][INFO][] \n").size() + target.size() +
         message.size();
}

std::string filler(std::size_t size) {
  // Returns exactly `size` bytes ending in a line break; zero is handled first because `size - 1`
  // would wrap around.
  if (size == 0) return {};
  return std::string(size - 1, 'p') + "\n";
}

std::string line_pattern(std::string_view message) {
  // The message is spliced into the regex as it is, so callers pass messages without regex
  // metacharacters; the date and time parts match any digits, so the pattern still holds after the
  // clock moves.
  return R"(\[[0-9-]{10}\]\[[0-9:]{8}\]\[INFO\]\[t\] )" + std::string(message) + "\n";
}

class Rotation : public test::LogFolderTest {
 protected:
  static bool is_line(const std::string& text, std::string_view message) {
    // regex_match needs the whole text to match, so a text with a second line or any extra byte
    // fails.
    return std::regex_match(text, std::regex(line_pattern(message)));
  }
};

struct BoundaryCase {
  const char* name;
  // The limit, from the size of the line that is about to be written.
  std::function<std::uint64_t(std::size_t line)> limit;
  // What the file holds before that line, from the limit and the line's size.
  std::function<std::size_t(std::uint64_t limit, std::size_t line)> existing;
  // Whether the write is expected to move the existing file to the dated name first.
  bool rotates;
};

void PrintTo(const BoundaryCase& c, std::ostream* os) {
  *os << c.name;
}

class RotationBoundary : public Rotation, public testing::WithParamInterface<BoundaryCase> {};

TEST_P(RotationBoundary, RotatesOnlyWhenTheLineWouldTakeTheFilePastTheLimit) {
  const auto& c = GetParam();
  const std::size_t line = line_size("t", "m");
  const std::uint64_t limit = c.limit(line);
  // The file is seeded with filler so its size is exactly what the case asks for.
  const std::string before = filler(c.existing(limit, line));
  write_file(at(kLog), before);

  make(limit)->write(Level::Info, "t", "m");

  EXPECT_THAT(reports.texts(), IsEmpty());
  if (c.rotates) {
    // The plain name sorts before the dated one because '.' comes before '_'.
    EXPECT_THAT(test::file_names(dir), ElementsAre(std::string(kLog), std::string(kDated)));
    EXPECT_EQ(read_file(at(kDated)), before);
    EXPECT_TRUE(is_line(read_file(at(kLog)), "m")) << read_file(at(kLog));
  } else {
    EXPECT_THAT(test::file_names(dir), ElementsAre(std::string(kLog)));
    std::string text = read_file(at(kLog));
    // Without rotation the earlier bytes stay at the front and the line is appended after them.
    EXPECT_EQ(text.substr(0, before.size()), before);
    EXPECT_TRUE(is_line(text.substr(before.size()), "m")) << text;
  }
}

// With line = 34: 166 existing bytes plus the line make exactly 200 and stay; 167 make 201 and
// rotate; a file already at or above 200 rotates; an empty file takes a 34-byte line under a limit
// of 33 without rotating; a 1-byte file plus 34 bytes meets a limit of 35 exactly and stays.
INSTANTIATE_TEST_SUITE_P(
    Sizes, RotationBoundary,
    testing::Values(
        BoundaryCase{"LineReachesTheLimitExactly", [](std::size_t) { return 200; },
                     [](std::uint64_t limit, std::size_t line) { return limit - line; }, false},
        BoundaryCase{"LineWouldPassTheLimitByOneByte", [](std::size_t) { return 200; },
                     [](std::uint64_t limit, std::size_t line) { return limit - line + 1; }, true},
        BoundaryCase{"FileStartsAtTheLimit", [](std::size_t) { return 200; },
                     [](std::uint64_t limit, std::size_t) { return limit; }, true},
        BoundaryCase{"FileStartsAboveTheLimit", [](std::size_t) { return 200; },
                     [](std::uint64_t limit, std::size_t) { return limit + 17; }, true},
        BoundaryCase{"EmptyFileTakesALineLargerThanTheLimit",
                     [](std::size_t line) { return line - 1; },
                     [](std::uint64_t, std::size_t) { return 0; }, false},
        BoundaryCase{"OneByteFileAndALineThatExactlyFillsTheRest",
                     [](std::size_t line) { return line + 1; },
                     [](std::uint64_t, std::size_t) { return 1; }, false}),
    [](const auto& p) { return std::string(p.param.name); });

// The real limit, 10,000,000 bytes, on sparse files so that the test stays small.
TEST_F(Rotation, AFileOfExactlyTenMillionBytesRotatesBeforeTheFirstLine) {
  { std::ofstream(at(kLog)); }
  // Resizing an empty file makes a sparse file of zeros, so the size reaches the limit without
  // writing ten megabytes; max_file_size is left at its default here.
  fs::resize_file(at(kLog), 10'000'000);
  AppLoggerOptions options;
  options.now = [this] { return now; };
  options.console = nullptr;
  options.report_error = reports.reporter();
  auto logger = make_app_logger(dir, std::move(options));
  ASSERT_TRUE(logger.has_value());
  (*logger)->write(Level::Info, "t", "m");

  EXPECT_THAT(test::file_names(dir), ElementsAre(std::string(kLog), std::string(kDated)));
  EXPECT_EQ(fs::file_size(at(kDated)), 10'000'000u);
  EXPECT_TRUE(is_line(read_file(at(kLog)), "m"));
}

TEST_F(Rotation, ALineThatBringsTheFileToTenMillionBytesStaysInIt) {
  { std::ofstream(at(kLog)); }
  // Ten million minus the 34-byte line, so the write ends exactly at the limit, the case that must
  // not rotate.
  fs::resize_file(at(kLog), 10'000'000 - line_size("t", "m"));
  AppLoggerOptions options;
  options.console = nullptr;
  options.report_error = reports.reporter();
  auto logger = make_app_logger(dir, std::move(options));
  ASSERT_TRUE(logger.has_value());
  (*logger)->write(Level::Info, "t", "m");

  EXPECT_THAT(test::file_names(dir), ElementsAre(std::string(kLog)));
  EXPECT_EQ(fs::file_size(at(kLog)), 10'000'000u);
}

TEST_F(Rotation, RotationsInTheSameSecondKeepEveryEarlierFile) {
  const std::size_t line = line_size("t", "one");
  write_file(at(kLog), "earlier\n");
  // line is 36, so the limit is 41: the 8-byte "earlier\n" plus 36 already exceeds it.
  auto logger = make(line + 5);  // every new line pushes the previous one out
  logger->write(Level::Info, "t", "one");
  logger->write(Level::Info, "t", "two");

  // Both rotations fall in the same second and want the same dated name; the older dated file is
  // expected at ".bak" and the newer rotation takes the dated name.
  EXPECT_THAT(test::file_names(dir),
              ElementsAre(std::string(kLog), std::string(kDated), std::string(kDated) + ".bak"));
  EXPECT_EQ(read_file(at(std::string(kDated) + ".bak")), "earlier\n");
  EXPECT_TRUE(is_line(read_file(at(kDated)), "one"));
  EXPECT_TRUE(is_line(read_file(at(kLog)), "two"));

  // A third one in that second must not overwrite the ".bak" file.
  logger->write(Level::Info, "t", "six");
  // With ".bak" taken, the older dated file goes to ".bak.1"; sorting puts each longer name after
  // its prefix.
  EXPECT_THAT(test::file_names(dir),
              ElementsAre(std::string(kLog), std::string(kDated), std::string(kDated) + ".bak",
                          std::string(kDated) + ".bak.1"));
  EXPECT_EQ(read_file(at(std::string(kDated) + ".bak")), "earlier\n");
  EXPECT_TRUE(is_line(read_file(at(std::string(kDated) + ".bak.1")), "one"));
  EXPECT_TRUE(is_line(read_file(at(kDated)), "two"));
  EXPECT_TRUE(is_line(read_file(at(kLog)), "six"));
  EXPECT_THAT(reports.texts(), IsEmpty());
}

TEST_F(Rotation, RotatedNamesFollowTheClock) {
  write_file(at(kLog), "earlier\n");
  auto logger = make(line_size("t", "one") + 5);
  logger->write(Level::Info, "t", "one");
  // Moving the fixture clock an hour and a second changes the next rotation's name, so the file
  // holding "one" is named for the time of its rotation, not of its line.
  now += 1h + 1s;
  logger->write(Level::Info, "t", "two");
  EXPECT_THAT(test::file_names(dir), ElementsAre(std::string(kLog), std::string(kDated),
                                                 "vellomire-desktop_2026-03-01_12-05-10.log"));
  EXPECT_EQ(read_file(at(kDated)), "earlier\n");
  EXPECT_TRUE(is_line(read_file(at("vellomire-desktop_2026-03-01_12-05-10.log")), "one"));
}

TEST_F(Rotation, ALineLargerThanTheLimitIsWrittenWholeToAFreshFile) {
  const std::string big(300, 'B');
  write_file(at(kLog), "x\n");
  auto logger = make(60);
  // A 333-byte line against a 60-byte limit: the 2-byte file rotates and the whole line then goes
  // into the fresh file, past the limit.
  logger->write(Level::Info, "t", big);
  EXPECT_EQ(read_file(at(kDated)), "x\n");
  EXPECT_TRUE(is_line(read_file(at(kLog)), big));

  // The second keeps the next dated name from clashing with the first; the oversized file is over
  // the limit and rotates before "after".
  now += 1s;
  logger->write(Level::Info, "t", "after");
  EXPECT_TRUE(is_line(read_file(at("vellomire-desktop_2026-03-01_11-05-10.log")), big));
  EXPECT_TRUE(is_line(read_file(at(kLog)), "after"));
  EXPECT_THAT(reports.texts(), IsEmpty());
}

TEST_F(Rotation, AFileMovedAwayByAnotherRunIsLeftAlone) {
  const std::size_t line = line_size("t", "one");
  auto logger = make(line + 5);
  logger->write(Level::Info, "t", "one");
  // A command-line run of the app rotated the shared file meanwhile.
  fs::rename(at(kLog), at("moved-by-another-run.log"));
  // The expected result is that "two" starts a new file at the plain name while the moved file
  // keeps only "one", and no dated file appears.
  logger->write(Level::Info, "t", "two");

  EXPECT_THAT(test::file_names(dir), ElementsAre("moved-by-another-run.log", std::string(kLog)));
  EXPECT_TRUE(is_line(read_file(at("moved-by-another-run.log")), "one"));
  EXPECT_TRUE(is_line(read_file(at(kLog)), "two"));
  EXPECT_THAT(reports.texts(), IsEmpty());
}

TEST_F(Rotation, AFileFilledByAnotherRunIsRotatedBeforeOurNextLine) {
  auto logger = make(200);
  logger->write(Level::Info, "t", "one");
  // Another run appended to the shared file up to the limit.
  {
    std::ofstream out(at(kLog), std::ios::app | std::ios::binary);
    // Tops the file up to exactly 200 bytes, the limit, so the next line must rotate although this
    // logger wrote only one line.
    out << filler(200 - fs::file_size(at(kLog)));
  }
  // Moves the clock given to the logger as monotonic_now forward by kPathLookInterval before the
  // next write, after which the outside growth is expected to count.
  monotonic += kPathLookInterval;
  logger->write(Level::Info, "t", "two");
  EXPECT_THAT(test::file_names(dir), ElementsAre(std::string(kLog), std::string(kDated)));
  EXPECT_EQ(fs::file_size(at(kDated)), 200u);
  EXPECT_TRUE(is_line(read_file(at(kLog)), "two"));
}

// The count of bytes written says the file is full, but someone emptied it meanwhile (a log
// tool that copies and truncates): the file's real size decides, and nothing is rotated.
TEST_F(Rotation, AFileEmptiedByAnotherProgramIsNotRotated) {
  const std::size_t line = line_size("t", "one");
  // The limit is 108, three 36-byte lines: after "one", "two" and "six" the logger's own count is
  // 108, so by the count alone "ten" would rotate, while after the truncation the file really
  // holds 36 bytes and 36 + 36 fits.
  auto logger = make(3 * line);
  logger->write(Level::Info, "t", "one");
  logger->write(Level::Info, "t", "two");
  fs::resize_file(at(kLog), 0);
  logger->write(Level::Info, "t", "six");
  logger->write(Level::Info, "t", "ten");

  EXPECT_THAT(test::file_names(dir), ElementsAre(std::string(kLog)));
  const std::string text = read_file(at(kLog));
  // Only the two lines written after the truncation are left, in order.
  EXPECT_TRUE(std::regex_match(text, std::regex(line_pattern("six") + line_pattern("ten"))))
      << text;
  EXPECT_THAT(reports.texts(), IsEmpty());
}

// A folder whose path leaves room for vellomire-desktop.log but not for the dated name: the
// rename fails even for a user the file permissions do not stop.
fs::path folder_too_deep_for_the_dated_name(const fs::path& base) {
  // With a PATH_MAX of 4096, room is 4095 and, with the 21-byte plain name, target is 4068: the
  // log path is 4090 bytes and fits, while the 41-byte dated name makes 4110 and does not.
  const std::size_t room = PATH_MAX - 1;  // longest path the system takes
  const std::size_t target = room - 1 - kLog.size() - 5;
  std::string path = base.string();
  while (path.size() < target) {
    std::size_t rest = target - path.size() - 1;
    // Components are at most 200 bytes each; when only the slash would fit, a one-letter name is
    // added, so the path can end a byte past target, and the test's assertions check the bounds
    // that matter.
    path += "/" + std::string(std::min<std::size_t>(rest == 0 ? 1 : rest, 200), 'd');
  }
  return path;
}

TEST_F(Rotation, AFailedRotationIsReportedAndTheLoggerGoesOn) {
  fs::path deep = folder_too_deep_for_the_dated_name(temp.path());
  ASSERT_LT(deep.string().size() + 1 + kLog.size(), static_cast<std::size_t>(PATH_MAX));
  ASSERT_GE(deep.string().size() + 1 + kDated.size(), static_cast<std::size_t>(PATH_MAX));
  // dir is switched before make so the logger works in the deep folder, while the console file
  // stays in the short temporary root.
  dir = deep;
  fs::create_directories(dir);
  write_file(at(kLog), "earlier\n");
  test::ConsoleFile console(temp.path() / "stdout.txt");
  auto logger = make(line_size("t", "one") + 5, console.get());

  logger->write(Level::Info, "t", "one");
  logger->write(Level::Info, "t", "two");

  // Each write tries the rotation again and fails the same way, so the message appears once for
  // each line, and neither line reaches the file.
  std::string failed = "could not rotate log file " + at(kLog).string() + ": could not rename " +
                       at(kLog).string() + " to " + at(kDated).string() +
                       ": File name too long (os error 36); the log record was lost";
  EXPECT_THAT(reports.texts(), ElementsAre(failed, failed));
  EXPECT_EQ(read_file(at(kLog)), "earlier\n");  // kept whole, nothing deleted
  // No flush here: the sink must have flushed each record itself.
  std::string shown = read_file(console.path());
  // The records still reach the console, in order, although the file got none.
  EXPECT_TRUE(std::regex_match(shown, std::regex(line_pattern("one") + line_pattern("two"))))
      << shown;
}

}  // namespace
}  // namespace vellomire::log
