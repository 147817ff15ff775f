/*
 * Tests send_saved_reports, which scans a folder for ".crash" files, reads each and passes it to a
 * Deliver callback. The callback's Delivery result decides the file's fate. Accepted deletes it.
 * Refused renames it with a try count (".1", ".2") and drops it after the third try. NotTried
 * leaves it as it was. Files that are locked, are not regular or are not named as reports are left
 * alone, and cancelling stops the scan. open_report_folder is also tested: it refuses a folder
 * reached through a link or owned by another user, and narrows its own folder to owner-only.
 */
#include "core/crash/saved_reports.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <optional>

#include "core/crash/report_folder.hpp"
#include "core/crash/saved_crash.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::crash {
namespace {

namespace fs = std::filesystem;

const char* const kSaved =
    "vellomire crash report 1\nsignal 11\ntime 1767225600\nrelease vellomire-desktop@0.1.0\n"
    "environment desktop\nos_name TestOS\nos_version 1\nkernel_version 9.9\narch testarch\n"
    "frames\n0x1234\nmaps\n";

// Sorted so that comparisons do not depend on directory order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder))
    out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Records every report handed to it and answers with `outcome` when set, else with Accepted or
// Refused by `accept`.
struct Recorder {
  bool accept = true;
  std::optional<Delivery> outcome;  // overrides `accept`
  std::vector<CrashReport> seen;
  Deliver deliver() {
    return [this](const CrashReport& r) {
      seen.push_back(r);
      if (outcome) return *outcome;
      return accept ? Delivery::Accepted : Delivery::Refused;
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
  // The second scan finds nothing, so the report is not sent again.
  send(r);
  EXPECT_EQ(r.seen.size(), 1u);
}

TEST_F(SavedReports, AnUndeliverableReportIsTriedThreeTimesThenDropped) {
  test::write_file(dir / "1767225600-42.crash", kSaved);
  Recorder r;
  r.accept = false;
  send(r);
  // The first refusal renames the file with try count 1; the second moves it to 2; the third
  // deletes it.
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
  // flock locks belong to an open file description, so this lock also blocks the sender's own lock
  // attempt in this process.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  Recorder r;
  send(r);
  ::close(held);
  EXPECT_TRUE(r.seen.empty());
  // The locked file is neither delivered, renamed nor deleted.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"1767225600-42.crash"});
}

TEST_F(SavedReports, UnreadableReportsGoAndOtherFilesStay) {
  // Only this regular, unreadable ".crash" file is deleted. The other name, the ".partial" file,
  // and the directory, symlink and FIFO named like reports all stay, and none is delivered.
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
  // With cancel already set, the scan delivers nothing and leaves the new file as written.
  cancel = true;
  send(r);
  EXPECT_EQ(r.seen.size(), 2u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"1767225800-3.crash"});
}

TEST_F(SavedReports, ASendThatWasCancelledOrTimedOutKeepsItsTry) {
  test::write_file(dir / "1767225600-42.crash.1", kSaved);
  Recorder r;
  r.outcome = Delivery::NotTried;
  // Each of the four runs delivers the report again; since no try was made, the count stays at 1.
  for (int run = 0; run < 4; ++run) send(r);
  EXPECT_EQ(r.seen.size(), 4u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"1767225600-42.crash.1"});
}

TEST_F(SavedReports, CancellingDuringTheSendStopsWithTheTryKept) {
  test::write_file(dir / "1767225600-1.crash", kSaved);
  test::write_file(dir / "1767225600-2.crash", kSaved);
  int calls = 0;
  // Quit arrives while the first report is on its way.
  send_saved_reports(
      dir.path(),
      [&](const CrashReport&) {
        ++calls;
        // The second report is never offered, and neither file is renamed.
        cancel = true;
        return Delivery::NotTried;
      },
      cancel);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"1767225600-1.crash", "1767225600-2.crash"}));
}

TEST_F(SavedReports, AHugeReportIsReadWithinItsBounds) {
  // Millions of frame lines: only the innermost frames are kept and sent.
  std::string text =
      "vellomire crash report 1\nsignal 11\ntime 1767225600\nrelease r\nenvironment e\nframes\n";
  // About 7 MiB of frame lines. Reading must still succeed, and only the bound of frames reaches
  // the report.
  text.reserve(7 * 1024 * 1024);
  while (text.size() < 7 * 1024 * 1024) text += "0x1234\n";
  text += "maps\n";
  test::write_file(dir / "1767225600-42.crash", text);
  Recorder r;
  send(r);
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.seen[0].frames.size(), kMaxSavedFrames);
}

// The folder a link points to, with files that look like reports: someone else's.
struct ForeignFolder {
  test::TempDir dir;
  fs::path target = dir / "theirs";
  fs::path link = dir / "crash-reports";
  ForeignFolder() {
    fs::create_directory(target);
    // Mode 0744, so any change made through the link shows in expect_untouched.
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    test::write_file(target / "1767225600-42.crash", kSaved);
    test::write_file(target / "1767225600-43.crash.3", kSaved);
    test::write_file(target / "1767225600-44.crash.partial", "old");
    // Dated a day back, so an age-based removal done through the link would show too.
    fs::last_write_time(target / "1767225600-44.crash.partial",
                        fs::file_time_type::clock::now() - std::chrono::hours(24));
    fs::create_directory_symlink(target, link);
  }
  void expect_untouched() const {
    EXPECT_EQ(names_in(target),
              (std::vector<std::string>{"1767225600-42.crash", "1767225600-43.crash.3",
                                        "1767225600-44.crash.partial"}));
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
};

TEST(SavedReportsFolder, ALinkedFolderIsNeitherReadNorChanged) {
  ForeignFolder foreign;
  std::atomic<bool> cancel{false};
  Recorder r;
  send_saved_reports(foreign.link, r.deliver(), cancel);
  EXPECT_TRUE(r.seen.empty());
  foreign.expect_untouched();
  // Even when asked to create, opening through the link fails and changes nothing behind it.
  EXPECT_FALSE(open_report_folder(foreign.link, true));
  foreign.expect_untouched();
}

TEST(SavedReportsFolder, AnotherUsersFolderIsRefused) {
  // Giving a folder to uid/gid 65534 needs root, so other runs skip.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  test::TempDir dir;
  fs::create_directory(dir / "crash-reports");
  ASSERT_EQ(::chown((dir / "crash-reports").c_str(), 65534, 65534), 0);
  auto opened = open_report_folder(dir / "crash-reports", true);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("belongs to another user"), std::string::npos) << opened.error();
}

TEST(SavedReportsFolder, OurFolderIsMadePrivate) {
  test::TempDir dir;
  fs::create_directory(dir / "crash-reports");
  fs::permissions(dir / "crash-reports", fs::perms::all);
  // An existing 0777 folder is narrowed to 0700, even without create.
  ASSERT_TRUE(open_report_folder(dir / "crash-reports", false));
  EXPECT_EQ(fs::status(dir / "crash-reports").permissions() & fs::perms::all, fs::perms::owner_all);
  // With create, both missing levels are made, and the last one ends as 0700.
  ASSERT_TRUE(open_report_folder(dir / "made" / "crash-reports", true));
  EXPECT_EQ(fs::status(dir / "made" / "crash-reports").permissions() & fs::perms::all,
            fs::perms::owner_all);
}

TEST_F(SavedReports, AMissingFolderIsNothingToSend) {
  Recorder r;
  // A folder that does not exist is not an error; nothing is delivered.
  send_saved_reports(dir / "absent", r.deliver(), cancel);
  EXPECT_TRUE(r.seen.empty());
}

}  // namespace
}  // namespace vellomire::crash
