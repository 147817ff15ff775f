/*
 * Checks that the logger stays whole under concurrent writers. The first test installs the app
 * logger with a 64 KiB file limit. Six threads each write 1500 records of a fixed 200-character
 * payload. It then parses every log file and the captured console, and requires each line to be
 * complete and each (writer, record) pair to appear exactly once in each. The second test gives
 * one `Logger` two recording outputs and fails if the two received the records in different
 * orders.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/app_logger.hpp"
#include "logging_test_support.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::log {
namespace {

namespace fs = std::filesystem;
using testing::IsEmpty;

constexpr int kWriters = 6;
constexpr int kRecordsEach = 1500;
// Each line is about 260 bytes, so a file holds roughly 250 lines, and the 9000 records need about
// 36 files.
constexpr std::uint64_t kLimit = 64 * 1024;

// Counts each (writer, record) pair found in `text`; fails on any line that is not whole.
void count_lines(const std::string& text, const std::string& where,
                 std::map<std::pair<int, int>, int>& seen) {
  // Built once and reused for every file; with `regex_match` the whole line must fit, from the
  // opening bracket to the last `x`.
  static const std::regex line(
      R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2}\]\[[0-9]{2}:[0-9]{2}:[0-9]{2}\]\[INFO\]\[sidecar\] writer ([0-9]+) record ([0-9]+) (x+))");
  std::istringstream in(text);
  std::string l;
  int bad = 0;
  while (std::getline(in, l)) {
    std::smatch m;
    // Two lines interleaved inside a file either break the pattern or leave a run of `x` that is
    // not exactly 200 long.
    if (!std::regex_match(l, m, line) || m[3].length() != 200) {
      // Every broken line is skipped, but only the first three are printed, so one bad file cannot
      // flood the output.
      if (++bad <= 3) ADD_FAILURE() << "broken line in " << where << ": " << l;
      continue;
    }
    // A record written twice pushes its count to 2, which `expect_each_record_once` then catches.
    ++seen[{std::stoi(m[1]), std::stoi(m[2])}];
  }
  // A last line with no newline means a write stopped partway.
  EXPECT_TRUE(text.empty() || text.back() == '\n') << where << " ends inside a line";
}

// Size 9000 means no pair is missing; the loop then catches any pair seen more than once.
void expect_each_record_once(const std::map<std::pair<int, int>, int>& seen, const char* where) {
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kRecordsEach)) << where;
  int repeated = 0;
  for (const auto& [key, n] : seen)
    if (n != 1) ++repeated;
  EXPECT_EQ(repeated, 0) << where;
}

TEST(ConcurrentWriters, EveryLineArrivesWholeAndOnceInFileAndConsole) {
  test::TempDir temp;
  fs::path dir = temp.path() / "logs";
  test::ConsoleFile console(temp.path() / "stdout.txt");
  test::ReportedErrors reports;
  AppLoggerOptions options;
  options.max_file_size = kLimit;  // small, so that the writers also race through rotations
  options.console = console.get();
  options.report_error = reports.reporter();
  // The result is expected-like; on failure its error text explains why, and the test stops there.
  auto logger = make_app_logger(dir, std::move(options));
  ASSERT_TRUE(logger.has_value()) << logger.error();

  {
    // The inner block joins every writer and ends `installed` before any file is read.
    test::ScopedInstall installed(*logger);
    const std::string payload(200, 'x');
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([w, &payload] {
        for (int i = 0; i < kRecordsEach; ++i)
          info(kSidecar, "writer {} record {} {}", w, i, payload);
      });
    for (auto& t : writers) t.join();
  }

  EXPECT_THAT(reports.texts(), IsEmpty());
  std::map<std::pair<int, int>, int> in_files;
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    ++files;
    // No file may grow past the limit, even while several writers race through the same rotation.
    EXPECT_LE(fs::file_size(entry.path()), kLimit) << entry.path();
    count_lines(test::read_file(entry.path()), entry.path().string(), in_files);
  }
  EXPECT_GT(files, 10u);  // rotation did take place
  expect_each_record_once(in_files, "log files");

  // No flush here: the sink must have flushed each record itself.
  std::map<std::pair<int, int>, int> on_console;
  count_lines(test::read_file(console.path()), "console", on_console);
  expect_each_record_once(on_console, "console");
}

// An output that keeps each record's text. It gives its thread away after taking one, which
// widens the moment in which another writer could reach the next output first.
class RecordingOutput final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Copies under the base sink's mutex, so a reader never sees the vector while `sink_it_` is
  // appending to it.
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 protected:
  // `base_sink` calls this with its mutex held, so the `yield` happens while the next writer is
  // kept out of this output only.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    texts_.emplace_back(msg.payload.data(), msg.payload.size());
    std::this_thread::yield();
  }
  void flush_() override {}

 private:
  std::vector<std::string> texts_;
};

TEST(ConcurrentWriters, EveryOutputShowsTheRecordsInOneOrder) {
  auto first = std::make_shared<RecordingOutput>();
  auto second = std::make_shared<RecordingOutput>();
  // Both outputs sit in one logger. The order can differ only if the logger lets a second record
  // reach one output before the first record has reached the other.
  const Logger logger({first, second}, Level::Info);
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> writers;
  for (int w = 0; w < kThreads; ++w)
    writers.emplace_back([w, &logger] {
      for (int i = 0; i < kEach; ++i)
        logger.write(Level::Info, kSidecar, fmt::format("writer {} record {}", w, i));
    });
  for (auto& t : writers) t.join();

  const auto in_first = first->texts();
  ASSERT_EQ(in_first.size(), static_cast<std::size_t>(kThreads * kEach));
  const auto in_second = second->texts();
  ASSERT_EQ(in_second.size(), in_first.size());
  std::size_t differ = 0;
  while (differ < in_first.size() && in_first[differ] == in_second[differ]) ++differ;
  // The streamed message is built only on failure, where `differ` is below the size, so the
  // indexing stays in range.
  EXPECT_EQ(differ, in_first.size())
      << "the outputs part at record " << differ << ": \"" << in_first[differ] << "\" against \""
      << in_second[differ] << "\"";
}

}  // namespace
}  // namespace vellomire::log
