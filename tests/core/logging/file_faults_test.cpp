// The log file when others act on it: runs that rotate it at the same moment, a disk that fills
// up in the middle of a line, someone who deletes or renames it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "core/logging/app_logger.hpp"
#include "core/unique_fd.hpp"
#include "logging_test_support.hpp"

namespace vellomire::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test::read_file;
using test::write_file;
using testing::ElementsAre;
using testing::IsEmpty;

using test::FileSizeLimit;
using test::kDated;
using test::kLog;

class LogFileFaults : public test::LogFolderTest {
 protected:
  // A folder inside the temporary one, so that a test may remove it whole.
  LogFileFaults() : LogFolderTest("logs") {}
};

bool ends_with_line(const std::string& text, std::string_view message) {
  return std::regex_search(text, std::regex(R"(\]\[INFO\]\[t\] )" + std::string(message) + "\n$"));
}

// Another run rotated into the dated name between our look and our rename: the rename must not
// replace its file. That one moves to ".bak", ours takes the dated name, nothing is lost.
TEST_F(LogFileFaults, ARotationNeverReplacesTheFileAnotherRunJustRotated) {
  fs::create_directories(dir);
  write_file(at(kLog), "ours, full\n");
  bool raced = false;
  auto logger = make(20, nullptr, [&](const fs::path& from, const fs::path& to) {
    if (!raced && to.filename() == kDated) {
      raced = true;
      write_file(to, "another run's rotated file\n");
    }
    return rename_without_replacing(from, to);
  });
  logger->write(Level::Info, "t", "next");

  EXPECT_THAT(test::file_names(dir),
              ElementsAre(std::string(kLog), std::string(kDated), std::string(kDated) + ".bak"));
  EXPECT_EQ(read_file(at(std::string(kDated) + ".bak")), "another run's rotated file\n");
  EXPECT_EQ(read_file(at(kDated)), "ours, full\n");
  EXPECT_TRUE(ends_with_line(read_file(at(kLog)), "next"));
  EXPECT_THAT(reports.texts(), IsEmpty());
}

// Another run rotated our file away between our look and our rename: we go on in the new file.
TEST_F(LogFileFaults, AFileRotatedByAnotherRunMeanwhileIsFollowed) {
  fs::create_directories(dir);
  write_file(at(kLog), "full\n");
  bool raced = false;
  auto logger = make(20, nullptr, [&](const fs::path& from, const fs::path& to) {
    if (!raced) {
      raced = true;
      fs::rename(from, dir / "rotated-by-another-run.log");
    }
    return rename_without_replacing(from, to);
  });
  logger->write(Level::Info, "t", "next");
  EXPECT_THAT(test::file_names(dir), ElementsAre("rotated-by-another-run.log", std::string(kLog)));
  EXPECT_EQ(read_file(dir / "rotated-by-another-run.log"), "full\n");
  EXPECT_TRUE(ends_with_line(read_file(at(kLog)), "next"));
  EXPECT_THAT(reports.texts(), IsEmpty());
}

// Two writers with files of their own on one folder, as two processes are, starting just below
// the limit and rotating many times within one second: every record is in some file, once.
// The rename is the portable link and unlink, whose two steps another run can come between.
TEST_F(LogFileFaults, TwoRunsRotatingOneLogKeepEveryRecord) {
  constexpr std::uint64_t kLimit = 2048;
  constexpr int kRecords = 400;
  fs::create_directories(dir);
  write_file(at(kLog), std::string(kLimit - 10, 'x') + "\n");
  auto first = make(kLimit);
  auto second = make(kLimit);
  auto writer = [](std::shared_ptr<const Logger> logger, char who) {
    for (int i = 0; i < kRecords; ++i)
      logger->write(Level::Info, "t", fmt::format("{} {}", who, i));
  };
  std::thread a(writer, first, 'a');
  std::thread b(writer, second, 'b');
  a.join();
  b.join();

  std::map<std::string, int> seen;
  std::size_t fillers = 0;
  static const std::regex record(R"(\[[0-9-]{10}\]\[[0-9:]{8}\]\[INFO\]\[t\] ([ab] [0-9]+))");
  for (const auto& name : test::file_names(dir)) {
    std::istringstream in(read_file(at(name)));
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (std::regex_match(l, m, record))
        ++seen[m[1]];
      else if (l == std::string(kLimit - 10, 'x'))
        ++fillers;
      else
        ADD_FAILURE() << "broken line in " << name << ": " << l;
    }
  }
  EXPECT_EQ(fillers, 1u);
  EXPECT_EQ(seen.size(), 2u * kRecords);
  for (const auto& [text, count] : seen) EXPECT_EQ(count, 1) << text;
  EXPECT_THAT(reports.texts(), IsEmpty());
}

// Rotations take a lock on the log file; a program that holds one on it for ever only delays
// the rotation, which then goes on without.
TEST_F(LogFileFaults, AForeignLockOnTheLogOnlyDelaysTheRotation) {
  fs::create_directories(dir);
  write_file(at(kLog), "full\n");
  const UniqueFd holder(::open(at(kLog).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  auto logger = make(20);
  logger->write(Level::Info, "t", "next");
  EXPECT_EQ(read_file(at(kDated)), "full\n");
  EXPECT_TRUE(ends_with_line(read_file(at(kLog)), "next"));
  EXPECT_THAT(reports.texts(), IsEmpty());
}

TEST_F(LogFileFaults, ADeletedFileIsNoticedAndMadeAgain) {
  auto logger = make();
  logger->write(Level::Info, "t", "one");
  fs::remove(at(kLog));
  logger->write(Level::Info, "t", "two");
  const std::string fresh = read_file(at(kLog));
  EXPECT_TRUE(ends_with_line(fresh, "two"));
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);

  // The whole folder, too.
  fs::remove_all(dir);
  logger->write(Level::Info, "t", "three");
  EXPECT_TRUE(ends_with_line(read_file(at(kLog)), "three"));
  EXPECT_THAT(reports.texts(), IsEmpty());
}

// Someone puts a FIFO in the log's place while the app runs: following the path must not wait
// for a reader with the sink's lock held (every thread that logs would wait behind it). The
// record is lost and said to be; a regular file in its place is taken again.
TEST_F(LogFileFaults, AFifoInTheLogsPlaceIsNeverWaitedForNorWritten) {
  auto logger = make();
  logger->write(Level::Info, "t", "one");
  fs::remove(at(kLog));
  ASSERT_EQ(::mkfifo(at(kLog).c_str(), 0600), 0);
  logger->write(Level::Info, "t", "two");
  EXPECT_THAT(reports.texts(), ElementsAre("could not open log file " + at(kLog).string() +
                                           ": not a regular file; the log record was lost"));
  fs::remove(at(kLog));
  logger->write(Level::Info, "t", "three");
  EXPECT_TRUE(ends_with_line(read_file(at(kLog)), "three"));
}

TEST_F(LogFileFaults, AFileRenamedAwayKeepsItsLinesAndANewOneTakesTheNext) {
  auto logger = make();
  logger->write(Level::Info, "t", "one");
  fs::rename(at(kLog), dir / "kept.log");
  logger->write(Level::Info, "t", "two");
  EXPECT_TRUE(ends_with_line(read_file(dir / "kept.log"), "one"));
  const std::string fresh = read_file(at(kLog));
  EXPECT_TRUE(ends_with_line(fresh, "two"));
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);
}

TEST_F(LogFileFaults, ALineTheDiskTookOnlyInPartIsCutOffAgain) {
  fs::create_directories(dir);
  const std::string before = "an earlier whole line\n";
  write_file(at(kLog), before);
  auto logger = make();
  {
    FileSizeLimit limit(before.size() + 10);
    logger->write(Level::Info, "t", "a line longer than the ten bytes left");
  }
  EXPECT_EQ(read_file(at(kLog)), before);
  EXPECT_THAT(reports.texts(),
              ElementsAre("could not write to log file " + at(kLog).string() +
                          ": File too large (os error 27); the log record was lost"));
  // The next line starts a line of its own.
  logger->write(Level::Info, "t", "after");
  std::string text = read_file(at(kLog));
  EXPECT_EQ(text.substr(0, before.size()), before);
  EXPECT_TRUE(std::regex_match(text.substr(before.size()),
                               std::regex(R"(\[[0-9-]{10}\]\[[0-9:]{8}\]\[INFO\]\[t\] after\n)")))
      << text;
}

}  // namespace
}  // namespace vellomire::log
