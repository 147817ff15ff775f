// The console target never waits for standard output: what a stalled console cannot take is
// dropped there (never in the file) and counted in one line once it takes writes again.
#include "core/logging/console_sink.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <regex>

#include "core/logging/app_logger.hpp"
#include "core/logging/line_formatter.hpp"
#include "logging_test_support.hpp"
#include "support/stalled_pipe.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::log {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

const std::string kStamp = R"(\[[0-9-]{10}\]\[[0-9:]{8}\])";

std::string line(std::string_view message) {
  return kStamp + R"(\[INFO\]\[t\] )" + std::string(message) + "\n";
}
std::string dropped(int count) {
  return kStamp + R"(\[WARN\]\[vellomire_desktop_lib\] Dropped )" + std::to_string(count) +
         R"( log lines that standard output was not accepting; the log file has them)" + "\n";
}

// A console whose room for each next write attempt is scripted: a number of bytes it takes
// (then "not now"), or an error. Without a script it takes everything.
class ScriptedConsole final : public ConsoleOutput {
 public:
  struct Turn {
    std::size_t room = 0;
    int error = EAGAIN;
  };
  ScriptedConsole(std::string& shown, std::deque<Turn>& script) : shown_(shown), script_(script) {}
  ConsoleWrite write_some(std::string_view data) override {
    if (script_.empty()) {
      shown_ += data;
      return {data.size(), 0};
    }
    Turn turn = script_.front();
    script_.pop_front();
    std::size_t n = std::min(turn.room, data.size());
    shown_ += data.substr(0, n);
    return {n, n == data.size() ? 0 : turn.error};
  }

 private:
  std::string& shown_;
  std::deque<Turn>& script_;
};

struct ConsoleCase {
  const char* name;
  std::deque<ScriptedConsole::Turn> script;
  int records;
  std::string shown;  // a pattern; {n} lines are "mN"
  std::size_t reports;
};

void PrintTo(const ConsoleCase& c, std::ostream* os) {
  *os << c.name;
}

class ConsoleWhileStalled : public testing::TestWithParam<ConsoleCase> {};

TEST_P(ConsoleWhileStalled, ShowsWholeLinesAndCountsWhatItDropped) {
  const auto& c = GetParam();
  std::string shown;
  auto script = c.script;
  test::ReportedErrors reports;
  ConsoleSink sink(std::make_unique<ScriptedConsole>(shown, script), reports.reporter());
  sink.set_formatter(std::make_unique<LineFormatter>());
  for (int i = 1; i <= c.records; ++i) {
    std::string message = "m" + std::to_string(i);
    sink.log(spdlog::details::log_msg("t", spdlog::level::info, message));
  }
  EXPECT_TRUE(std::regex_match(shown, std::regex(c.shown))) << shown;
  EXPECT_EQ(reports.texts().size(), c.reports);
}

using Turn = ScriptedConsole::Turn;

INSTANTIATE_TEST_SUITE_P(
    Scripts, ConsoleWhileStalled,
    testing::Values(
        ConsoleCase{"TakesEverything", {}, 2, line("m1") + line("m2"), 0},
        ConsoleCase{"TakesNothingForThreeLinesThenOneLineCountsThem",
                    {Turn{0}, Turn{0}, Turn{0}},
                    5,
                    dropped(3) + line("m4") + line("m5"),
                    0},
        // The notice itself finds no room: that record is dropped too and counted later.
        ConsoleCase{"NoRoomForTheNoticeEither", {Turn{0}, Turn{0}}, 3, dropped(2) + line("m3"), 0},
        // Half a line went out: its rest goes first, the line that found it unfinished is
        // dropped, and nothing ever lands inside a line.
        ConsoleCase{"APartLineIsFinishedBeforeAnythingElse",
                    {Turn{5}, Turn{3}},
                    3,
                    line("m1") + dropped(1) + line("m3"),
                    0},
        ConsoleCase{"ABrokenConsoleIsReportedForEachLine",
                    {Turn{0, EPIPE}, Turn{0, EPIPE}},
                    3,
                    line("m3"),
                    2}),
    [](const auto& p) { return std::string(p.param.name); });

// The portable writes on a real pipe whose reader stopped: nothing waits, the file keeps all.
TEST(ConsoleOnAStalledPipe, NeverWaitsAndTheFileKeepsEveryRecord) {
  test::TempDir temp;
  test::StalledPipe pipe;
  std::FILE* console = ::fdopen(::dup(pipe.write_fd()), "w");
  ASSERT_NE(console, nullptr);
  test::ReportedErrors reports;
  AppLoggerOptions options;
  options.console = console;
  options.report_error = reports.reporter();
  auto logger = make_app_logger(temp.path(), std::move(options));
  ASSERT_TRUE(logger.has_value()) << logger.error();

  for (int i = 1; i <= 200; ++i) (*logger)->write(Level::Info, "t", "m" + std::to_string(i));
  EXPECT_EQ(pipe.drain(), "");
  (*logger)->write(Level::Info, "t", "after");

  EXPECT_TRUE(std::regex_match(pipe.drain(), std::regex(dropped(200) + line("after"))));
  std::string file = test::read_file(temp.path() / "vellomire-desktop.log");
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 201);
  EXPECT_THAT(reports.texts(), IsEmpty());
  std::fclose(console);
}

// The logger's own failure reports go to standard error, which can stall just the same.
TEST(ConsoleReporter, DropsAReportAStalledStandardErrorCannotTake) {
  test::StalledPipe pipe;
  ErrorReporter report = make_console_reporter(make_polling_console_output(pipe.write_fd()));
  report("could not write to log file x: No space left on device (os error 28)");
  EXPECT_EQ(pipe.drain(), "");
  report("the next one");
  EXPECT_EQ(pipe.drain(), "vellomire-desktop: the next one\n");
}

}  // namespace
}  // namespace vellomire::log
