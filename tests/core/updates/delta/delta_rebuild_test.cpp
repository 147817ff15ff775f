/*
 * Tests rebuilding a newer bundle from an installed one and a delta file. `write_delta` makes a
 * delta between two folders; `rebuild_from_delta` reads it with the installed folder and writes
 * the new bundle into staging; `check_rebuilt` compares a folder with the delta's list. The
 * fixture builds an installed and a release tree with an unchanged library, a slightly changed
 * binary, a removed and an added file, an empty file and two links, and `snapshot` compares whole
 * trees. The hostile cases encode lists by hand with `encode` and raw zstd frames, and check each
 * refusal and that nothing outside staging changes.
 */
#include "core/updates/delta/delta_rebuild.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/updates/delta/delta_codec.hpp"
#include "core/updates/delta/delta_format.hpp"
#include "core/updates/delta/delta_writer.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::updates::delta {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Deterministic bytes from a linear congruential generator, taking the top byte of each state;
// different seeds give different content.
std::string pattern(std::size_t size, unsigned seed) {
  std::string text(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : text) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return text;
}

// The same content hash the delta lists; the result of `new_content_hash` is dereferenced without
// a check.
Digest digest_of(std::string_view bytes) {
  auto hash = new_content_hash();
  (*hash)->update(std::as_bytes(std::span(bytes.data(), bytes.size())));
  return (*hash)->finish();
}

// Compresses the whole content into one zstd frame; a non-zero `window_log` sets the window the
// frame declares, zero keeps the library's default.
std::string zstd(std::string_view content, int window_log = 0) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  if (window_log) ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log);
  std::string out(ZSTD_compressBound(content.size()), '\0');
  out.resize(ZSTD_compress2(c, out.data(), out.size(), content.data(), content.size()));
  ZSTD_freeCCtx(c);
  return out;
}

// Everything below a folder: path -> kind, mode and content (or link target).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Each value is the decimal `st_mode`, a colon, then the link target or the file content; a
  // folder has only its mode.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat info {};
    ::lstat(it->path().c_str(), &info);
    std::string value = std::to_string(info.st_mode) + ":";
    if (S_ISLNK(info.st_mode)) value += fs::read_symlink(it->path()).string();
    if (S_ISREG(info.st_mode)) value += read_file(it->path());
    out[it->path().lexically_relative(root).string()] = value;
  }
  return out;
}

// An installed bundle, a newer one, and a staging folder beside them.
class DeltaRebuild : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(old_ / "lib");
    fs::create_directories(new_ / "lib");
    fs::create_directories(staging_);
    // Replacing 50 bytes at offset 1000 of a 200000-byte file leaves most of it alike, so it can
    // travel as a patch.
    const std::string library = pattern(200000, 1);
    std::string changed = library;
    changed.replace(1000, 50, "a few bytes that differ in the new build of it.....");
    write_file(old_ / "lib" / "libsame.so", pattern(100000, 2));
    write_file(new_ / "lib" / "libsame.so", pattern(100000, 2));
    write_file(old_ / "app", library);
    write_file(new_ / "app", changed);
    write_file(old_ / "gone.txt", "removed in the new version");
    write_file(new_ / "new.txt", "added in the new version");
    // The empty file and `new.txt` are in the release only, and `gone.txt` only in the installed
    // tree.
    write_file(new_ / "empty", "");
    fs::permissions(new_ / "app", fs::perms(0755));
    fs::create_directory_symlink("lib", new_ / "libraries");
    fs::create_symlink("libsame.so", new_ / "lib" / "libsame.so.1");
  }

  Result<ArchiveContents> rebuild() { return rebuild_from_delta(delta_, old_, incoming_); }

  // A delta made of `list` and `data`, its list's data sizes as given.
  void write_delta_of(const DeltaList& list, const std::string& data = "") {
    // The delta file is the encoded list followed by the raw data bytes.
    write_file(delta_, encode(list) + data);
  }

  test::TempDir dir_;
  fs::path old_ = dir_ / "installed";
  fs::path new_ = dir_ / "release";
  fs::path staging_ = dir_ / "staging";
  fs::path delta_ = staging_ / "update.delta";
  fs::path incoming_ = staging_ / "bundle";
};

TEST_F(DeltaRebuild, RebuildsTheNewBundleFileForFileFromTheInstalledOne) {
  auto report = write_delta(old_, new_, delta_);
  ASSERT_TRUE(report) << report.error();
  // `libsame.so` is kept, `app` patched, and `new.txt` and `empty` sent whole; the removed
  // `gone.txt` is simply not listed.
  EXPECT_EQ(report->kept, 1u);
  EXPECT_EQ(report->patched, 1u);
  EXPECT_EQ(report->whole, 2u);
  // Under 2000 bytes in all, though `app` alone is 200000 bytes.
  EXPECT_LT(report->size, 2000u);  // the changed file travels as a small patch
  const auto installed = snapshot(old_);

  auto rebuilt = rebuild();
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  EXPECT_EQ(snapshot(incoming_), snapshot(new_));
  // The installed tree is left unchanged.
  EXPECT_EQ(snapshot(old_), installed);
  EXPECT_EQ(rebuilt->entries.size(), snapshot(new_).size());
  EXPECT_TRUE(check_unpacked_sizes(incoming_, *rebuilt));
}

// Nothing writes into an installed bundle's files, so an unchanged one is shared rather than
// written again; one whose mode was changed since is copied with the listed mode, and the
// installed one keeps its own.
TEST_F(DeltaRebuild, AnUnchangedFileIsSharedWithTheInstalledOneUnlessItsModeDiffers) {
  ASSERT_TRUE(write_delta(old_, new_, delta_));
  // Returns the inode number and the permission bits, so equal pairs mean the same file with the
  // same mode.
  const auto inode = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return std::pair(info.st_ino, info.st_mode & 07777);
  };
  ASSERT_TRUE(rebuild());
  EXPECT_EQ(inode(incoming_ / "lib" / "libsame.so"), inode(old_ / "lib" / "libsame.so"));

  fs::remove_all(incoming_);
  // The installed mode 0600 now differs from the release's, so the file is copied with the listed
  // mode while the installed one keeps 0600.
  fs::permissions(old_ / "lib" / "libsame.so", fs::perms(0600));
  const auto installed = snapshot(old_);
  auto rebuilt = rebuild();
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  EXPECT_NE(inode(incoming_ / "lib" / "libsame.so").first,
            inode(old_ / "lib" / "libsame.so").first);
  EXPECT_EQ(snapshot(incoming_), snapshot(new_));
  EXPECT_EQ(snapshot(old_), installed);
}

TEST_F(DeltaRebuild, AnInstalledFileChangedSinceTheDeltaWasMadeIsRefused) {
  ASSERT_TRUE(write_delta(old_, new_, delta_));
  // One flipped bit, in the kept file and in the patched file, is found by the rebuild and
  // refused; each file is restored before the next.
  for (const char* edited : {"lib/libsame.so", "app"}) {
    SCOPED_TRACE(edited);
    fs::remove_all(incoming_);
    const auto original = read_file(old_ / edited);
    std::string changed = original;
    changed[10] ^= 1;
    write_file(old_ / edited, changed);
    auto rebuilt = rebuild();
    ASSERT_FALSE(rebuilt);
    EXPECT_EQ(rebuilt.error(), "the installed \"" + std::string(edited) +
                                   "\" is not the file the delta expects: it was changed since "
                                   "it was installed");
    write_file(old_ / edited, original);
  }
  // A missing installed file is refused with the same opening words.
  fs::remove(old_ / "app");
  fs::remove_all(incoming_);
  auto rebuilt = rebuild();
  ASSERT_FALSE(rebuilt);
  EXPECT_NE(rebuilt.error().find("the installed \"app\" is not the file the delta expects"),
            std::string::npos)
      << rebuilt.error();
}

// Each change in turn (an extra file, a mode, a content byte, a missing file) is undone before the
// next, so each error is seen alone.
TEST_F(DeltaRebuild, TheCheckFindsWhatTheListDoesNotHold) {
  ASSERT_TRUE(write_delta(old_, new_, delta_));
  ASSERT_TRUE(rebuild());
  auto list = read_delta_file(delta_);
  ASSERT_TRUE(list) << list.error();
  EXPECT_TRUE(check_rebuilt(incoming_, *list));

  write_file(incoming_ / "lib" / "extra", "x");
  EXPECT_EQ(check_rebuilt(incoming_, *list).error(),
            "The rebuilt bundle holds \"lib/extra\", which the delta does not list");
  fs::remove(incoming_ / "lib" / "extra");
  fs::permissions(incoming_ / "new.txt", fs::perms(0600));
  EXPECT_EQ(check_rebuilt(incoming_, *list).error(),
            "The rebuilt \"new.txt\" does not have the mode the delta lists");
  fs::permissions(incoming_ / "new.txt", fs::perms(0644));
  write_file(incoming_ / "new.txt", "added in the new versioN");
  EXPECT_EQ(check_rebuilt(incoming_, *list).error(),
            "The rebuilt \"new.txt\" does not have the hash the delta lists");
  fs::remove(incoming_ / "new.txt");
  EXPECT_EQ(check_rebuilt(incoming_, *list).error(), "The rebuilt bundle lacks \"new.txt\"");
}

// `data_size` is the number of bytes the entry takes from the delta's data; size and hash come
// from the content.
Entry file_entry(std::string path, std::string_view content, Source source = Source::Whole,
                 std::size_t data_size = 0) {
  Entry entry;
  entry.kind = Kind::File;
  entry.source = source;
  entry.path = std::move(path);
  entry.mode = 0644;
  entry.size = content.size();
  entry.hash = digest_of(content);
  entry.data_size = data_size;
  return entry;
}

Entry folder_entry(std::string path) {
  Entry entry;
  entry.kind = Kind::Folder;
  entry.path = std::move(path);
  entry.mode = 0755;
  return entry;
}

Entry link_entry(std::string path, std::string target) {
  Entry entry;
  entry.kind = Kind::Link;
  entry.path = std::move(path);
  entry.target = std::move(target);
  entry.mode = 0777;
  return entry;
}

// One malformed delta, with the text its refusal must contain.
struct Hostile {
  const char* name;
  std::function<std::string()> make;  // the delta's bytes
  const char* refusal;                // part of the message
};

// The window defaults to 2^20, which bounds what a patch may use.
DeltaList listing(std::vector<Entry> entries, std::uint32_t window_log = 20) {
  DeltaList list;
  list.header.window_log = window_log;
  list.entries = std::move(entries);
  return list;
}

TEST_F(DeltaRebuild, HostileDeltasAreRefusedAndTouchNothingOutsideTheStagingFolder) {
  const std::string content = "content of a file";
  const std::string packed = zstd(content);
  // Each whole entry takes the one zstd frame of `content`.
  const auto whole = [&](std::string path) {
    return file_entry(std::move(path), content, Source::Whole, packed.size());
  };
  const std::vector<Hostile> cases = {
      {"dot-dot", [&] { return encode(listing({whole("../outside")})) + packed; },
       "has a \"..\" component"},
      {"dot-dot inside", [&] { return encode(listing({whole("a/../../outside")})) + packed; },
       "has a \"..\" component"},
      {"absolute", [&] { return encode(listing({whole("/tmp/outside")})) + packed; },
       "has an absolute path"},
      {"link out", [&] { return encode(listing({link_entry("l", "../../outside")})); },
       "is a symbolic link that leads outside the bundle"},
      {"absolute link", [&] { return encode(listing({link_entry("l", "/etc/passwd")})); },
       "is a symbolic link that leads outside the bundle"},
      {"link out through a link",
       [&] {
         // "here" is the bundle itself, so "here/.." leads to its parent.
         return encode(listing({link_entry("here", "."), link_entry("up", "here/..")}));
       },
       "is a symbolic link that leads outside"},
      {"written through a link",
       [&] {
         // "l" is a link, not a listed folder, so a file beneath it has no listed parent.
         return encode(listing({link_entry("l", "."), whole("l/file")})) + packed;
       },
       "does not lie in a folder listed before it"},
      {"duplicate",
       [&] {
         // The data is given once per entry, so the duplicate name is the only fault.
         return encode(listing({whole("a"), whole("a")})) + packed + packed;
       },
       "is listed twice"},
      {"duplicate folder",
       [&] {
         return encode(listing({folder_entry("d"), folder_entry("d")}));
       },
       "is listed twice"},
      {"parent not listed", [&] { return encode(listing({whole("d/a")})) + packed; },
       "does not lie in a folder listed before it"},
      {"ten million entries",
       [&] {
         auto bytes = encode(listing({whole("a")})) + packed;
         const std::uint32_t count = 10'000'000;
         // The four bytes at offset 16 are read as the entry count, as the expected message shows.
         std::memcpy(bytes.data() + 16, &count, sizeof count);
         return bytes;
       },
       "lists 10000000 entries, beyond the limit of 100000"},
      {"window above the bound", [&] { return encode(listing({whole("a")}, 27)) + packed; },
       "beyond the limit of 2^26"},
      {"frame window above the header's",
       [&] {
         // The frame declares a window of 2^20 while the header allows only 2^12.
         const std::string big = pattern(1 << 20, 5);
         const std::string frame = zstd(big, 20);
         return encode(listing({file_entry("a", big, Source::Whole, frame.size())}, 12)) + frame;
       },
       "the patch needs a window larger than 2^12 bytes"},
      {"expands past its listed size",
       [&] {
         auto entry = whole("a");
         // Listed as 5 bytes, while the data expands to 17.
         entry.size = 5;
         return encode(listing({entry})) + packed;
       },
       "\"a\" expands past its listed size of 5 bytes"},
      {"shorter than listed",
       [&] {
         auto entry = whole("a");
         // Listed as 18 bytes, while the data gives 17.
         entry.size = content.size() + 1;
         return encode(listing({entry})) + packed;
       },
       "\"a\" has 17 bytes where the delta lists 18"},
      {"hash mismatch",
       [&] {
         auto entry = whole("a");
         // One bit changed in the listed hash.
         entry.hash[0] ^= 1;
         return encode(listing({entry})) + packed;
       },
       "\"a\" does not have the hash the delta lists"},
      {"not zstandard",
       [&] { return encode(listing({file_entry("a", content, Source::Whole, 17)})) + content; },
       "the data of \"a\" is refused: the patch cannot be decoded"},
      {"bytes no entry uses", [&] { return encode(listing({whole("a")})) + packed + "x"; },
       "not the length its header gives"},
      {"cut short", [&] { return encode(listing({whole("a")})).substr(0, 40); }, "cut short"},
      {"not a delta", [&] { return std::string(64, 'x'); }, "it is not a Vellomire delta"},
      {"folder mode its owner cannot write",
       [&] {
         auto folder = folder_entry("d");
         // A folder mode whose owner has no write bit.
         folder.mode = 0500;
         return encode(listing({folder}));
       },
       "is a folder its owner cannot write"},
      {"setuid mode",
       [&] {
         auto entry = whole("a");
         // The setuid bit lies above the permission bits.
         entry.mode = 04755;
         return encode(listing({entry})) + packed;
       },
       "has a mode beyond the permission bits"},
      {"patch base beyond the window",
       [&] {
         auto entry = file_entry("app", content, Source::Patch, packed.size());
         // A base of 2^21 bytes against the default window of 2^20.
         entry.base_size = std::uint64_t{1} << 21;
         return encode(listing({entry})) + packed;
       },
       "has a patch beyond the delta's window"},
  };
  // The installed `app` is set to the known content before the snapshot every case is compared
  // with.
  write_file(old_ / "app", content);
  const auto installed = snapshot(old_);
  for (const auto& hostile : cases) {
    SCOPED_TRACE(hostile.name);
    write_file(delta_, hostile.make());
    auto rebuilt = rebuild();
    ASSERT_FALSE(rebuilt);
    EXPECT_NE(rebuilt.error().find(hostile.refusal), std::string::npos) << rebuilt.error();
    // Only the staging folder changed, and the caller removes what is in it.
    EXPECT_EQ(snapshot(old_), installed);
    // After each case the temporary folder holds only the installed, release and staging folders.
    for (const auto& item : fs::directory_iterator(dir_.path()))
      EXPECT_TRUE(item.path() == old_ || item.path() == new_ || item.path() == staging_)
          << item.path();
    EXPECT_FALSE(fs::exists(dir_ / "outside"));
    // Clears the incoming bundle so each case starts without it.
    fs::remove_all(incoming_);
  }
}

TEST_F(DeltaRebuild, AFrameFollowedByAnotherIsRefused) {
  const std::string content = "content of a file";
  const std::string packed = zstd(content);
  // `data_size` covers both frames, so the lengths agree and only the second frame is refused.
  write_file(delta_, encode(listing({file_entry("a", content, Source::Whole, packed.size() * 2)})) +
                         packed + packed);
  auto rebuilt = rebuild();
  ASSERT_FALSE(rebuilt);
  EXPECT_NE(rebuilt.error().find("more than one frame"), std::string::npos) << rebuilt.error();
}

TEST_F(DeltaRebuild, AFifoInPlaceOfTheDeltaOrAnInstalledFileIsNeverWaitedFor) {
  // A FIFO in place of the delta is refused as not a regular file; opening it to read could block
  // the rebuild.
  ASSERT_EQ(::mkfifo(delta_.c_str(), 0600), 0);
  auto rebuilt = rebuild();
  ASSERT_FALSE(rebuilt);
  EXPECT_NE(rebuilt.error().find("not a regular file"), std::string::npos) << rebuilt.error();
  fs::remove(delta_);

  ASSERT_TRUE(write_delta(old_, new_, delta_));
  fs::remove(old_ / "lib" / "libsame.so");
  // The same holds for a FIFO in place of an installed file the delta keeps.
  ASSERT_EQ(::mkfifo((old_ / "lib" / "libsame.so").c_str(), 0600), 0);
  rebuilt = rebuild();
  ASSERT_FALSE(rebuilt);
  EXPECT_NE(rebuilt.error().find("not a regular file"), std::string::npos) << rebuilt.error();
}

}  // namespace
}  // namespace vellomire::updates::delta
