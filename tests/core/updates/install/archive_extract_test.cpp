/*
 * Exercises the update unpacking code. extract_update_archive unpacks a gzipped tar, from a path
 * or from memory, into an existing folder, drops the single top-level folder whatever its name,
 * and returns the list of entries; list_update_archive builds the same list without writing. The
 * fixture writes the archive into a per-test folder and creates the destination before each
 * extraction. Tests cover kept and cleared modes, refusals of entries that could escape or are not
 * plain files, stop requests, the block-rounded estimate of unpacked_size, and
 * check_unpacked_sizes after tampering. On a small mounted filesystem they cover write failures,
 * check_room_to_unpack, and unpack_into refusing before it writes anything.
 */
#include "core/updates/install/archive_extract.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <random>

#include "core/updates/archive_builder.hpp"
#include "core/updates/install/bundle_install.hpp"
#include "core/updates/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::updates {
namespace {

namespace fs = std::filesystem;
using test::file;
using test::folder;
using test::symlink;
using test::TarEntry;

// lstat reports a symlink's own mode rather than its target's. The 07777 mask keeps the
// permission, set-id and sticky bits and drops the file type, and a failed lstat leaves the zeroed
// mode 0.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class ArchiveExtraction : public testing::Test {
 protected:
  // create_directory returns false instead of throwing when the folder already exists, so repeated
  // calls in one test work.
  Result<ArchiveContents> extract(const std::vector<TarEntry>& entries) {
    test::write_tar_gz(dir_ / "update.tar.gz", entries);
    fs::create_directory(destination_);
    return extract_update_archive(dir_ / "update.tar.gz", destination_);
  }
  test::TempDir dir_;
  // Members initialise in declaration order, so dir_ exists before destination_ is derived from
  // it.
  fs::path destination_ = dir_ / "bundle";
};

// The top folder's contents land directly in destination_, and its mode 0750 is applied to
// destination_ itself. Contents/Resources/deep has no folder entry, so parent folders are made as
// needed. Both links resolve inside the bundle: Current to MacOS, and res to Resources/deep.
TEST_F(ArchiveExtraction, UnpacksTheTopLevelFolderWhateverItsName) {
  auto result =
      extract({folder("Some Other Name.app", 0750), folder("Some Other Name.app/Contents"),
               folder("Some Other Name.app/Contents/MacOS"),
               file("Some Other Name.app/Contents/MacOS/app", "#!/bin/sh\n", 0755),
               file("Some Other Name.app/Contents/Info.plist", "<plist/>", 0600),
               file("Some Other Name.app/Contents/Resources/deep/icon", "png"),
               symlink("Some Other Name.app/Contents/Current", "MacOS"),
               symlink("Some Other Name.app/Contents/MacOS/res", "../Resources/deep")});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(test::read_file(destination_ / "Contents/MacOS/app"), "#!/bin/sh\n");
  EXPECT_EQ(test::read_file(destination_ / "Contents/Current/app"), "#!/bin/sh\n");
  EXPECT_EQ(test::read_file(destination_ / "Contents/MacOS/res/icon"), "png");
  EXPECT_EQ(mode_of(destination_ / "Contents/MacOS/app"), 0755);
  EXPECT_EQ(mode_of(destination_ / "Contents/Info.plist"), 0600);
  EXPECT_EQ(mode_of(destination_), 0750);
  EXPECT_FALSE(fs::exists(destination_ / "Some Other Name.app"));
}

// Set-user-id (04000) and set-group-id (02000) are cleared on files and folders, while the sticky
// bit and permission bits stay: 04755 becomes 0755 and 02775 becomes 0775.
TEST_F(ArchiveExtraction, DropsSetUserAndGroupIdKeepingTheOtherBits) {
  auto result = extract({folder("top"), file("top/suid", "x", 04755), file("top/sgid", "x", 02750),
                         folder("top/sticky", 01777), folder("top/sgid-folder", 02775)});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(mode_of(destination_ / "suid"), 0755);
  EXPECT_EQ(mode_of(destination_ / "sgid"), 0750);
  EXPECT_EQ(mode_of(destination_ / "sticky"), 01777);
  EXPECT_EQ(mode_of(destination_ / "sgid-folder"), 0775);
}

// An empty outside means the case has no escape path to look for.
struct Refusal {
  const char* name;
  std::vector<TarEntry> entries;
  std::string error;
  std::string outside;  // a path below the test folder that must not appear
};

TEST_F(ArchiveExtraction, RefusesWhatCouldLeaveTheBundleOrIsNoPlainFile) {
  // A hard link is refused even when it points inside the bundle. In "link through a link", "here"
  // is ".", so "here/.." climbs above the top folder; the expected message names that entry "up".
  // In the message, newlines and quotes inside names are escaped as \n and \".
  const Refusal cases[] = {
      {"dot-dot",
       {folder("top"), file("top/../escaped", "x")},
       "Refusing to extract the update: the entry \"top/../escaped\" has a \"..\" component",
       "escaped"},
      {"leading dot-dot",
       {file("../escaped", "x")},
       "Refusing to extract the update: the entry \"../escaped\" has a \"..\" component",
       "escaped"},
      {"absolute",
       {file((dir_ / "escaped").string(), "x")},
       "Refusing to extract the update: the entry \"" + (dir_ / "escaped").string() +
           "\" has an absolute path",
       "escaped"},
      {"link out",
       {folder("top"), symlink("top/out", "../../escaped")},
       "Refusing to extract the update: the entry \"top/out\" is a symbolic link that leads "
       "outside the bundle",
       ""},
      {"absolute link",
       {folder("top"), symlink("top/out", dir_.path().string())},
       "Refusing to extract the update: the entry \"top/out\" is a symbolic link that leads "
       "outside the bundle",
       ""},
      {"link through a link",
       {folder("top"), symlink("top/here", "."), symlink("top/up", "here/..")},
       "Refusing to extract the update: the entry \"up\" is a symbolic link that leads outside "
       "the bundle",
       ""},
      {"hard link",
       {folder("top"), file("top/a", "x"), TarEntry{"top/b", S_IFREG, 0644, {}, {}, "top/a"}},
       "Refusing to extract the update: the entry \"top/b\" is a hard link",
       ""},
      {"hard link out",
       {folder("top"), TarEntry{"top/b", S_IFREG, 0644, {}, {}, "/etc/passwd"}},
       "Refusing to extract the update: the entry \"top/b\" is a hard link",
       ""},
      {"character device",
       {folder("top"), TarEntry{"top/null", S_IFCHR, 0666, {}, {}, {}}},
       "Refusing to extract the update: the entry \"top/null\" is a character device",
       ""},
      {"block device",
       {folder("top"), TarEntry{"top/disk", S_IFBLK, 0660, {}, {}, {}}},
       "Refusing to extract the update: the entry \"top/disk\" is a block device",
       ""},
      {"fifo",
       {folder("top"), TarEntry{"top/pipe", S_IFIFO, 0644, {}, {}, {}}},
       "Refusing to extract the update: the entry \"top/pipe\" is a FIFO",
       ""},
      {"file at the top",
       {file("lonely", "x")},
       "Refusing to extract the update: the entry \"lonely\" lies outside the top-level folder",
       ""},
      {"quoted name",
       {file("top/../a\nb\"c", "x")},
       "Refusing to extract the update: the entry \"top/../a\\nb\\\"c\" has a \"..\" component",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the folder removes whatever an earlier case wrote, and extract then recreates it
    // empty.
    fs::remove_all(destination_);
    auto result = extract(c.entries);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    if (!c.outside.empty()) {
      EXPECT_FALSE(fs::exists(dir_ / c.outside));
    }
  }
}

TEST_F(ArchiveExtraction, ReportsWhatIsNoGzippedTar) {
  // A thousand 'x' bytes are refused when the archive is opened, before any entry is read.
  test::write_file(dir_ / "update.tar.gz", std::string(1000, 'x'));
  fs::create_directory(destination_);
  auto result = extract_update_archive(dir_ / "update.tar.gz", destination_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to open the update archive: Unrecognized archive format");

  auto whole = test::tar_gz({folder("top"), file("top/big", std::string(100000, 'b'))});
  // A valid archive cut in half must fail; only the failure is checked, not its text.
  whole.resize(whole.size() / 2);
  test::write_file(dir_ / "update.tar.gz", whole);
  result = extract_update_archive(dir_ / "update.tar.gz", destination_);
  EXPECT_FALSE(result);
}

TEST_F(ArchiveExtraction, ReadsFromMemoryToo) {
  const auto archive = test::tar_gz({folder("top"), file("top/a", "memory")});
  fs::create_directory(destination_);
  // The in-memory form reads the archive as a span of bytes.
  auto result = extract_update_archive(std::as_bytes(std::span(archive)), destination_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(test::read_file(destination_ / "a"), "memory");
}

using Kind = UnpackedEntry::Kind;

// Paths are relative to the top folder, which is itself not listed. Folders and links have size 0,
// and files have their byte count. Listing the archive must give exactly what unpacking returned.
TEST_F(ArchiveExtraction, ListsWhatItUnpackedWithTheListedSizes) {
  const std::vector<TarEntry> entries{folder("top"), folder("top/Contents"),
                                      file("top/Contents/app", std::string(5000, 'a'), 0755),
                                      file("top/empty", ""), symlink("top/link", "Contents")};
  const ArchiveContents expected{{{"Contents", Kind::Folder, 0},
                                  {"Contents/app", Kind::File, 5000},
                                  {"empty", Kind::File, 0},
                                  {"link", Kind::Link, 0}}};
  auto unpacked = extract(entries);
  ASSERT_TRUE(unpacked) << unpacked.error();
  EXPECT_EQ(unpacked->entries, expected.entries);
  auto listed = list_update_archive(dir_ / "update.tar.gz");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->entries, expected.entries);
  // Listing refuses what unpacking refuses, with the same words.
  test::write_tar_gz(dir_ / "update.tar.gz", {folder("top"), file("top/../x", "x")});
  auto refused = list_update_archive(dir_ / "update.tar.gz");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Refusing to extract the update: the entry \"top/../x\" has a \"..\" component");
}

// A stop requested (the app quits) ends the listing and the unpack between entries.
TEST_F(ArchiveExtraction, GivesUpOnceStopIsRequested) {
  std::vector<TarEntry> entries{folder("top")};
  for (int i = 0; i < 50; ++i) entries.push_back(file("top/f" + std::to_string(i), "x"));
  test::write_tar_gz(dir_ / "update.tar.gz", entries);
  fs::create_directory(destination_);
  std::stop_source stop;
  // The stop is requested before either call, so both fail with the same message and the
  // destination stays empty.
  stop.request_stop();
  auto listed = list_update_archive(dir_ / "update.tar.gz", stop.get_token());
  auto unpacked = extract_update_archive(dir_ / "update.tar.gz", destination_, stop.get_token());
  for (const auto* result : {&listed, &unpacked}) {
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), "the unpack was stopped");
  }
  EXPECT_TRUE(fs::is_empty(destination_));
}

struct SizeCase {
  const char* name;
  ArchiveContents contents;
  std::uint64_t block;
  std::uint64_t size;
};

// Each entry costs one block, and each file also its size rounded up to whole blocks. One byte
// gives 4096 + 4096 = 8192, and exactly 4096 bytes also gives 8192. 70000 bytes with 65536-byte
// blocks gives 65536 + 2 × 65536.
TEST(UnpackedSize, EveryFileTakesWholeBlocksAndEveryEntryOne) {
  const SizeCase cases[] = {
      {"nothing", {}, 4096, 0},
      {"one empty file", {{{"a", Kind::File, 0}}}, 4096, 4096},
      {"one byte", {{{"a", Kind::File, 1}}}, 4096, 8192},
      {"a whole block", {{{"a", Kind::File, 4096}}}, 4096, 8192},
      {"folders and links", {{{"d", Kind::Folder, 0}, {"l", Kind::Link, 0}}}, 4096, 8192},
      {"larger blocks", {{{"a", Kind::File, 70000}}}, 65536, 3 * 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unpacked_size(c.contents, c.block), c.size);
  }
}

// What waited beside the bundle is checked before the swap: any file that is not as the
// archive listed it stops the swap.
TEST_F(ArchiveExtraction, TheUnpackedBundleMustStillHoldWhatTheArchiveListed) {
  struct Change {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::string error;  // empty: still intact
  };
  // Only kind and size are checked: a file shortened to 100 bytes, a removed file reported with
  // the system's error, and a folder replaced by a file.
  const Change changes[] = {
      {"nothing", [](const fs::path&) {}, ""},
      {"a file cut short", [](const fs::path& b) { fs::resize_file(b / "Contents/app", 100); },
       "The unpacked update's \"Contents/app\" has 100 bytes where the archive lists 5000"},
      {"a file gone", [](const fs::path& b) { fs::remove(b / "empty"); },
       "The unpacked update lacks \"empty\": No such file or directory (os error 2)"},
      {"a folder become a file",
       [](const fs::path& b) {
         fs::remove_all(b / "Contents");
         test::write_file(b / "Contents", "x");
       },
       "The unpacked update's \"Contents\" is no longer what the archive holds"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    fs::remove_all(destination_);
    auto unpacked =
        extract({folder("top"), folder("top/Contents"),
                 file("top/Contents/app", std::string(5000, 'a')), file("top/empty", "")});
    ASSERT_TRUE(unpacked) << unpacked.error();
    c.change(destination_);
    auto intact = check_unpacked_sizes(destination_, *unpacked);
    if (c.error.empty()) {
      EXPECT_TRUE(intact) << intact.error();
    } else {
      ASSERT_FALSE(intact);
      EXPECT_EQ(intact.error(), c.error);
    }
  }
}

std::string random_bytes(std::size_t size) {
  // The fixed seed 7 gives the same bytes on every run, and each engine output is cut to its low
  // byte. Such data barely compresses, so the archive is about as large as its content.
  std::mt19937 engine(7);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(engine());
  return data;
}

// A full disk. The archive's zeros compress to almost nothing: it fits where its contents do
// not. Every write that fails fails the unpack, and the space check finds it first.
class FullDisk : public ArchiveExtraction {
 protected:
  void SetUp() override {
    // The test is skipped where the small filesystem can't be mounted, and the reason is printed.
    if (!disk_.mounted())
      GTEST_SKIP() << "cannot mount a small filesystem here: " << disk_.why_not();
  }
  // Base members are built first, so dir_ exists before disk_ is placed under it.
  test::SmallDisk disk_{dir_ / "small", 1 << 20, 200};
};

TEST_F(FullDisk, AWriteThatFailsFailsTheUnpack) {
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::string error_start;
  };
  std::vector<TarEntry> many{folder("top")};
  for (int i = 0; i < 300; ++i) many.push_back(file("top/f" + std::to_string(i), ""));
  // The cases are 3 << 20 zero bytes, 2 << 20 random bytes, and 300 empty files. The last case
  // checks only a prefix, since which file fails first isn't fixed.
  const Case cases[] = {
      {"zeros beyond the disk's size",
       {folder("top"), file("top/app", std::string(3 << 20, '\0'), 0755)},
       "Failed to write \"top/app\": No space left on device (os error 28)"},
      {"random data beyond the disk's size",
       {folder("top"), file("top/small", "fits"), file("top/app", random_bytes(2 << 20))},
       "Failed to write \"top/app\": No space left on device (os error 28)"},
      {"more files than the disk can name", many, "Failed to extract \"top/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_tar_gz(dir_ / "update.tar.gz", c.entries);
    const auto incoming = disk_.path() / "bundle";
    fs::remove_all(incoming);
    fs::create_directory(incoming);
    auto unpacked = extract_update_archive(dir_ / "update.tar.gz", incoming);
    ASSERT_FALSE(unpacked) << "unpacked onto a full disk";
    EXPECT_TRUE(unpacked.error().starts_with(c.error_start)) << unpacked.error();
    // The check before the unpack had refused it already.
    auto listed = list_update_archive(dir_ / "update.tar.gz");
    ASSERT_TRUE(listed) << listed.error();
    auto room = check_room_to_unpack(*listed, disk_.path());
    ASSERT_FALSE(room);
    EXPECT_TRUE(room.error().starts_with("Not enough free space for the update in " +
                                         disk_.path().string() + ": it needs "))
        << room.error();
    fs::remove_all(incoming);
  }
}

TEST_F(FullDisk, TheUnpackIsRefusedBeforeAnythingIsWritten) {
  // 900 << 10 = 921600 bytes is refused before bundle is created, while 200 << 10 = 204800 bytes
  // fits. unpack_into creates the destination itself, since the test never does.
  test::write_tar_gz(dir_ / "update.tar.gz",
                     {folder("top"), file("top/app", std::string(900 << 10, '\0'))});
  auto unpacked = unpack_into(dir_ / "update.tar.gz", disk_.path() / "bundle");
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(unpacked.error().rfind("Not enough free space for the update in ", 0), 0u)
      << unpacked.error();
  EXPECT_FALSE(fs::exists(disk_.path() / "bundle"));
  // What fits with its margin is unpacked.
  test::write_tar_gz(dir_ / "update.tar.gz",
                     {folder("top"), file("top/app", std::string(200 << 10, '\0'))});
  auto fits = unpack_into(dir_ / "update.tar.gz", disk_.path() / "bundle");
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fs::file_size(disk_.path() / "bundle/app"), 200u << 10);
}

}  // namespace
}  // namespace vellomire::updates
