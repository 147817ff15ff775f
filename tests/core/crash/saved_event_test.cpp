// Events that are no crash, kept beside the saved crash reports and sent with them.
#include "core/crash/saved_event.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "core/crash/saved_reports.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::crash {
namespace {

namespace fs = std::filesystem;

// A handled event that is no crash. Its message holds a newline and one tag key holds a space, so
// the round trip shows how both are made to fit the line-based text.
CrashReport rolled_back() {
  CrashReport event;
  event.type = "UpdateRolledBack";
  event.message = "Update to version 2.0.0 was rolled back\nto version 1.0.0";
  event.mechanism = "update_rollback";
  event.level = "error";
  event.handled = true;
  event.timestamp = 1767225600;
  event.release = "vellomire-desktop@0.1.0";
  event.environment = "desktop";
  event.app_version = "1.0.0";
  event.system = {"TestOS", "1", "9.9", "testarch"};
  event.tags = {{"update_version", "2.0.0"}, {"rollback reason", "exited"}};
  return event;
}

TEST(SavedEvent, ReadsBackAsWrittenWithLinesKeptWhole) {
  auto text = format_saved_event(rolled_back());
  EXPECT_TRUE(is_saved_event(text));
  auto event = parse_saved_event(text);
  ASSERT_TRUE(event) << event.error();
  auto expected = rolled_back();
  // The newline in the message comes back as a space.
  expected.message = "Update to version 2.0.0 was rolled back to version 1.0.0";
  // The space in the tag key comes back as an underscore.
  expected.tags[1].first = "rollback_reason";
  EXPECT_EQ(event->message, expected.message);
  EXPECT_EQ(event->type, expected.type);
  EXPECT_EQ(event->level, "error");
  EXPECT_TRUE(event->handled);
  EXPECT_EQ(event->timestamp, expected.timestamp);
  EXPECT_EQ(event->system, expected.system);
  EXPECT_EQ(event->app_version, "1.0.0");
  EXPECT_EQ(event->tags, expected.tags);

  // Cut off before its end, or no event at all: refused.
  EXPECT_FALSE(parse_saved_event(text.substr(0, text.size() - 4)));
  // A saved crash text is not taken as an event.
  EXPECT_FALSE(parse_saved_event("vellomire crash report 1\nsignal 11\n"));
  EXPECT_FALSE(is_saved_event("vellomire crash report 1\n"));
}

// Saved whole under a name the senders take, in a folder of the user's own, and sent as written.
TEST(SavedEvent, SavedIntoThePrivateFolderAndSentLikeACrash) {
  test::TempDir dir;
  const auto folder = dir / "crash-reports";
  // The folder does not exist yet; save_event creates it.
  ASSERT_TRUE(save_event(folder, rolled_back()));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // Only the owner may read, write or enter the folder.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  ASSERT_EQ(names.size(), 1u);
  // The ".crash" ending is the one send_saved_reports picks up.
  EXPECT_TRUE(names[0].ends_with(".crash")) << names[0];

  std::vector<CrashReport> sent;
  std::atomic<bool> cancel{false};
  send_saved_reports(
      folder,
      [&sent](const CrashReport& report) {
        sent.push_back(report);
        return Delivery::Accepted;
      },
      cancel);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, "UpdateRolledBack");
  EXPECT_EQ(sent[0].tags.size(), 2u);
  // The accepted event's file is deleted.
  EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace vellomire::crash
