#include "core/crash/saved_reports.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace vellomire::crash {
namespace {

namespace fs = std::filesystem;

const char* const kSaved =
    "vellomire crash report 1\nsignal 11\ntime 1767225600\nrelease vellomire-desktop@0.1.0\n"
    "environment desktop\nos_name TestOS\nos_version 1\nkernel_version 9.9\narch testarch\n"
    "frames\n0x1234\nmaps\n";

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder))
    out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct Recorder {
  bool accept = true;
  std::vector<CrashReport> seen;
  Deliver deliver() {
    return [this](const CrashReport& r) {
      seen.push_back(r);
      return accept;
    };
  }
};

class SavedReports : public testing::Test {
 protected:
  void send(Recorder& recorder) { send_saved_reports(dir.path(), recorder.deliver(), cancel); }
  test::TempDir dir;
  std::atomic<bool> cancel{false};
};

TEST_F(SavedReports, ADeliveredReportIsSentOnceAndDeleted) {
  test::write_file(dir / "1767225600-42.crash", kSaved);
  Recorder r;
  send(r);
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.seen[0].message, "SIGSEGV");
  EXPECT_EQ(r.seen[0].release, "vellomire-desktop@0.1.0");
  EXPECT_EQ(r.seen[0].system.os_name, "TestOS");
  EXPECT_TRUE(names_in(dir.path()).empty());
  send(r);
  EXPECT_EQ(r.seen.size(), 1u);
}

TEST_F(SavedReports, AnUndeliverableReportIsTriedThreeTimesThenDropped) {
  test::write_file(dir / "1767225600-42.crash", kSaved);
  Recorder r;
  r.accept = false;
  send(r);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"1767225600-42.crash.1"});
  send(r);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"1767225600-42.crash.2"});
  send(r);
  EXPECT_TRUE(names_in(dir.path()).empty());
  EXPECT_EQ(r.seen.size(), 3u);
}

TEST_F(SavedReports, ATryThatNeverFinishedCounts) {
  // A run died while sending its third try.
  test::write_file(dir / "1767225600-42.crash.3", kSaved);
  Recorder r;
  send(r);
  EXPECT_TRUE(r.seen.empty());
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST_F(SavedReports, AReportAnotherInstanceHoldsIsLeftToIt) {
  test::write_file(dir / "1767225600-42.crash", kSaved);
  int held = ::open((dir / "1767225600-42.crash").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  Recorder r;
  send(r);
  ::close(held);
  EXPECT_TRUE(r.seen.empty());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"1767225600-42.crash"});
}

TEST_F(SavedReports, UnreadableReportsGoAndOtherFilesStay) {
  test::write_file(dir / "1767225600-1.crash", "not a report");
  test::write_file(dir / "notes.txt", "mine");
  test::write_file(dir / "1767225600-2.crash.partial", "in the making");
  fs::create_directory(dir / "1767225600-3.crash");
  fs::create_symlink("/dev/zero", dir / "1767225600-4.crash");
  ASSERT_EQ(::mkfifo((dir / "1767225600-5.crash").c_str(), 0600), 0);
  Recorder r;
  send(r);
  EXPECT_TRUE(r.seen.empty());
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"1767225600-2.crash.partial", "1767225600-3.crash",
                                      "1767225600-4.crash", "1767225600-5.crash", "notes.txt"}));
}

TEST_F(SavedReports, OldestFirstAndNothingOnceCancelled) {
  test::write_file(dir / "1767225700-2.crash", std::string(kSaved) + "");
  test::write_file(
      dir / "1767225600-1.crash",
      std::string(kSaved).replace(std::string(kSaved).find("signal 11"), 9, "signal 6"));
  Recorder r;
  send(r);
  ASSERT_EQ(r.seen.size(), 2u);
  EXPECT_EQ(r.seen[0].message, "SIGABRT");
  EXPECT_EQ(r.seen[1].message, "SIGSEGV");

  test::write_file(dir / "1767225800-3.crash", kSaved);
  cancel = true;
  send(r);
  EXPECT_EQ(r.seen.size(), 2u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"1767225800-3.crash"});
}

TEST_F(SavedReports, AMissingFolderIsNothingToSend) {
  Recorder r;
  send_saved_reports(dir / "absent", r.deliver(), cancel);
  EXPECT_TRUE(r.seen.empty());
}

}  // namespace
}  // namespace vellomire::crash
