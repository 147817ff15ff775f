#include "core/updates/install/archive_extract.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/updates/archive_builder.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::updates {
namespace {

namespace fs = std::filesystem;
using test::file;
using test::folder;
using test::symlink;
using test::TarEntry;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

struct Name {
  std::string_view entry;
  std::optional<std::string_view> destination;  // none: refused
};
class EntryDestination : public testing::TestWithParam<Name> {};
TEST_P(EntryDestination, DropsTheTopLevelFolderAndRefusesEscapes) {
  auto destination = entry_destination(GetParam().entry);
  if (GetParam().destination) {
    ASSERT_TRUE(destination) << destination.error();
    EXPECT_EQ(destination->string(), *GetParam().destination);
  } else {
    EXPECT_FALSE(destination);
  }
}
INSTANTIATE_TEST_SUITE_P(
    Cases, EntryDestination,
    testing::Values(Name{"Vellomire.app/Contents/MacOS/app", "Contents/MacOS/app"},
                    Name{"any name/Contents/", "Contents"}, Name{"top", ""}, Name{"top/", ""},
                    Name{"./top/Contents/x", "Contents/x"}, Name{"top//a/./b", "a/b"},
                    Name{"../x", std::nullopt}, Name{"top/../x", std::nullopt},
                    Name{"top/a/..", std::nullopt}, Name{"/etc/passwd", std::nullopt},
                    Name{"top/..hidden", "..hidden"}, Name{"//x/y", std::nullopt}));

struct Link {
  std::string_view link;
  std::string_view target;
  bool inside;
};
class LinkStaysInside : public testing::TestWithParam<Link> {};
TEST_P(LinkStaysInside, JudgedOnTheNames) {
  EXPECT_EQ(link_stays_inside(GetParam().link, GetParam().target), GetParam().inside);
}
INSTANTIATE_TEST_SUITE_P(Cases, LinkStaysInside,
                         testing::Values(Link{"Contents/Frameworks/F/Current", "A", true},
                                         Link{"Contents/MacOS/l", "../Resources/icon", true},
                                         Link{"l", ".", true}, Link{"Contents/l", "..", true},
                                         Link{"Contents/l", "../..", false}, Link{"l", "..", false},
                                         Link{"a/b/l", "../../../x", false},
                                         Link{"a/l", "x/../../..", false},
                                         Link{"l", "/etc/passwd", false}, Link{"l", "", false},
                                         Link{"a/l", "./b/./../c", true}));

class ArchiveExtraction : public testing::Test {
 protected:
  Result<> extract(const std::vector<TarEntry>& entries) {
    test::write_tar_gz(dir_ / "update.tar.gz", entries);
    fs::create_directory(destination_);
    return extract_update_archive(dir_ / "update.tar.gz", destination_);
  }
  test::TempDir dir_;
  fs::path destination_ = dir_ / "bundle";
};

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

TEST_F(ArchiveExtraction, DropsSetUserAndGroupIdKeepingTheOtherBits) {
  auto result = extract({folder("top"), file("top/suid", "x", 04755), file("top/sgid", "x", 02750),
                         folder("top/sticky", 01777), folder("top/sgid-folder", 02775)});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(mode_of(destination_ / "suid"), 0755);
  EXPECT_EQ(mode_of(destination_ / "sgid"), 0750);
  EXPECT_EQ(mode_of(destination_ / "sticky"), 01777);
  EXPECT_EQ(mode_of(destination_ / "sgid-folder"), 0775);
}

struct Refusal {
  const char* name;
  std::vector<TarEntry> entries;
  std::string error;
  std::string outside;  // a path below the test folder that must not appear
};

TEST_F(ArchiveExtraction, RefusesWhatCouldLeaveTheBundleOrIsNoPlainFile) {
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
  test::write_file(dir_ / "update.tar.gz", std::string(1000, 'x'));
  fs::create_directory(destination_);
  auto result = extract_update_archive(dir_ / "update.tar.gz", destination_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to open the update archive: Unrecognized archive format");

  auto whole = test::tar_gz({folder("top"), file("top/big", std::string(100000, 'b'))});
  whole.resize(whole.size() / 2);
  test::write_file(dir_ / "update.tar.gz", whole);
  result = extract_update_archive(dir_ / "update.tar.gz", destination_);
  EXPECT_FALSE(result);
}

TEST_F(ArchiveExtraction, ReadsFromMemoryToo) {
  const auto archive = test::tar_gz({folder("top"), file("top/a", "memory")});
  fs::create_directory(destination_);
  auto result = extract_update_archive(std::as_bytes(std::span(archive)), destination_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(test::read_file(destination_ / "a"), "memory");
}

}  // namespace
}  // namespace vellomire::updates
