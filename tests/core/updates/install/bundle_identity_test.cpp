/*
 * Tests the bundle identity record: parsing its JSON text into a BundleIdentity, formatting one
 * back to text, reading it from the identity file at the top of a bundle folder, and naming the
 * folder entries an identity does not list. Parsing is checked against a fixed text and by a round
 * trip through the formatter. A table of bad texts checks that each refusal's message contains a
 * given fragment. Reading is tried against files that are missing, special, linked, oversized or
 * not JSON, each in a fresh temporary folder.
 */
#include "core/updates/install/bundle_identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <string>

#include "support/temp_dir.hpp"

namespace vellomire::bundle {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// The value that parsing kReleaseText must give; its entries are written already sorted, matching
// the sorted order the parser produces.
const BundleIdentity kRelease{"com.vellomire.desktop",
                              "2026.45.0",
                              "linux-x86_64",
                              {"icons", "lib", "libvellomire-shell.so", "plugins", "qt.conf",
                               "vellomire-bundle.json", "vellomire-desktop", "vellomire-server"}};

// The same identity as accepted JSON text, with its keys in the order the formatter writes them.
constexpr std::string_view kReleaseText = R"({
  "identifier": "com.vellomire.desktop",
  "version": "2026.45.0",
  "platform": "linux-x86_64",
  "entries": ["icons", "lib", "libvellomire-shell.so", "plugins", "qt.conf",
              "vellomire-bundle.json", "vellomire-desktop", "vellomire-server"]
})";

TEST(BundleIdentity, ParsesTheAgreedFormat) {
  auto identity = parse_bundle_identity(kReleaseText);
  ASSERT_TRUE(identity.has_value()) << identity.error();
  EXPECT_EQ(*identity, kRelease);
}

// Round trip: the formatted text ends in a newline and parses back to a value equal to the one
// formatted.
TEST(BundleIdentity, FormatThenParseGivesTheSameIdentity) {
  auto text = format_bundle_identity(kRelease);
  EXPECT_TRUE(text.ends_with("\n"));
  auto identity = parse_bundle_identity(text);
  ASSERT_TRUE(identity.has_value()) << identity.error();
  EXPECT_EQ(*identity, kRelease);
}

TEST(BundleIdentity, FormatKeepsTheKeysInTheirOrderAndSortsTheEntries) {
  BundleIdentity unsorted{"id", "1.0.0", "darwin-aarch64", {"b", "a"}};
  // The exact text pins the layout: two-space indent for keys, four for entries, one entry per
  // line, entries sorted ("b","a" comes out "a","b"), and a final newline.
  EXPECT_EQ(format_bundle_identity(unsorted),
            "{\n  \"identifier\": \"id\",\n  \"version\": \"1.0.0\",\n  \"platform\": "
            "\"darwin-aarch64\",\n  \"entries\": [\n    \"a\",\n    \"b\"\n  ]\n}\n");
}

// The repeated "z" collapses to one entry, and the unknown "future" key with nested content is
// skipped rather than refused.
TEST(BundleIdentity, SortsEntriesDropsRepeatsAndIgnoresUnknownKeys) {
  auto identity = parse_bundle_identity(
      R"({"identifier":"i","version":"v","platform":"p","entries":["z","a","z"],
          "future":{"anything":[1,2]}})");
  ASSERT_TRUE(identity.has_value()) << identity.error();
  EXPECT_EQ(identity->entries, (std::vector<std::string>{"a", "z"}));
}

// One refused input: `what` labels the case in test names and output, and `message_part` is a
// fragment the error must contain, not the whole message.
struct BadText {
  const char* what;
  std::string text;
  std::string message_part;
};

// gtest finds this PrintTo by argument-dependent lookup and prints only the label instead of the
// struct's bytes.
void PrintTo(const BadText& c, std::ostream* os) {
  *os << c.what;
}

class RefusedIdentity : public testing::TestWithParam<BadText> {};

TEST_P(RefusedIdentity, SaysWhatIsWrong) {
  auto identity = parse_bundle_identity(GetParam().text);
  ASSERT_FALSE(identity.has_value());
  // Only containment is checked, so a message may add context around the fragment.
  EXPECT_NE(identity.error().find(GetParam().message_part), std::string::npos) << identity.error();
}

// Valid scalar fields, so every case built from them can fail only because of "entries".
const std::string kFields = R"("identifier":"i","version":"v","platform":"p")";

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedIdentity,
    testing::Values(
        BadText{"not JSON", "{", "not valid JSON"}, BadText{"empty text", "", "not valid JSON"},
        BadText{"a list", "[]", "not a JSON object"},
        BadText{"no identifier", R"({"version":"v","platform":"p","entries":[]})",
                "no \"identifier\""},
        BadText{"no version", R"({"identifier":"i","platform":"p","entries":[]})",
                "no \"version\""},
        BadText{"no platform", R"({"identifier":"i","version":"v","entries":[]})",
                "no \"platform\""},
        BadText{"no entries", "{" + kFields + "}", "no \"entries\""},
        BadText{"numeric version",
                R"({"identifier":"i","version":2026,"platform":"p","entries":[]})",
                "\"version\" is not a string"},
        BadText{"empty identifier",
                R"({"identifier":"","version":"v","platform":"p","entries":[]})",
                "\"identifier\" is empty"},
        BadText{"entries as a string", "{" + kFields + R"(,"entries":"lib"})",
                "\"entries\" is not a list"},
        BadText{"a number entry", "{" + kFields + R"(,"entries":["lib",3]})", "other than a name"},
        BadText{"an empty entry", "{" + kFields + R"(,"entries":[""]})", "not a plain name"},
        BadText{"a dot entry", "{" + kFields + R"(,"entries":["."]})", "not a plain name"},
        BadText{"a dot-dot entry", "{" + kFields + R"(,"entries":[".."]})", "not a plain name"},
        BadText{"a nested entry", "{" + kFields + R"(,"entries":["lib/libQt6Core.so.6"]})",
                "not a plain name"},
        BadText{"an absolute entry", "{" + kFields + R"(,"entries":["/etc"]})",
                "not a plain name"}),
    [](const testing::TestParamInfo<BadText>& param_info) {
      // gtest test names may hold only letters, digits and underscores, so each other character
      // becomes '_', e.g. "a dot-dot entry" gives "a_dot_dot_entry".
      std::string name;
      // The cast to unsigned char keeps std::isalnum defined for bytes above 127.
      for (char c : std::string(param_info.param.what))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(ReadBundleIdentity, ReadsTheFileAtTheBundlesTop) {
  TempDir dir;
  // The file is written under kIdentityFileName, and read_bundle_identity is given the folder, not
  // the file.
  write_file(dir / std::string(kIdentityFileName), format_bundle_identity(kRelease));
  auto identity = read_bundle_identity(dir.path());
  ASSERT_TRUE(identity.has_value()) << identity.error();
  EXPECT_EQ(*identity, kRelease);
}

TEST(ReadBundleIdentity, RefusesWhatIsNotASmallRegularFile) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string message_part;
  };
  // Each case builds something at the identity file's place. A symlink is refused with an OS error
  // even when it leads to a valid identity, and likewise one leading to /dev/zero. "too large" is
  // one byte over kMaxIdentityFileSize, which the message gives as 65536.
  const std::vector<Case> cases{
      {"missing", [](const fs::path&) {}, "No such file"},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory"},
      {"a link to a good file",
       [](const fs::path& p) {
         write_file(p.parent_path() / "real.json", format_bundle_identity(kRelease));
         fs::create_symlink("real.json", p);
       },
       "os error"},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "os error"},
      {"too large",
       [](const fs::path& p) { write_file(p, std::string(kMaxIdentityFileSize + 1, ' ')); },
       "larger than 65536 bytes"},
      {"not JSON", [](const fs::path& p) { write_file(p, "identifier=x"); }, "not valid JSON"},
  };
  // A fresh TempDir for each case keeps one case's files from affecting the next; SCOPED_TRACE
  // names the failing case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.make(dir / std::string(kIdentityFileName));
    auto identity = read_bundle_identity(dir.path());
    ASSERT_FALSE(identity.has_value());
    EXPECT_NE(identity.error().find(c.message_part), std::string::npos) << identity.error();
    // Every refusal, whatever its reason, also names the identity file.
    EXPECT_NE(identity.error().find(kIdentityFileName), std::string::npos) << identity.error();
  }
}

// The folder mixes listed names (two files and the "lib" folder) with an unlisted file, a hidden
// folder and a symlink to /etc. Only the unlisted three come back, sorted by byte order ('.' sorts
// before letters). Hidden names are not skipped, and the link is reported by its own name.
TEST(ForeignEntries, NamesWhatTheIdentityDoesNotList) {
  TempDir dir;
  for (const char* name : {"vellomire-desktop", "vellomire-bundle.json", "notes.txt"})
    write_file(dir / name, "x");
  fs::create_directory(dir / "lib");
  fs::create_directory(dir / ".cache");
  fs::create_symlink("/etc", dir / "etc");

  auto foreign = foreign_entries(dir.path(), kRelease);
  ASSERT_TRUE(foreign.has_value()) << foreign.error();
  EXPECT_EQ(*foreign, (std::vector<std::string>{".cache", "etc", "notes.txt"}));

  // Entries that are listed but absent are not foreign; an empty folder has none.
  TempDir empty;
  auto none = foreign_entries(empty.path(), kRelease);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_TRUE(none->empty());
}

TEST(ForeignEntries, ReportsAFolderThatCannotBeListed) {
  TempDir dir;
  // A folder that does not exist is an error, not an empty list, unlike the empty folder above.
  auto foreign = foreign_entries(dir / "absent", kRelease);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_NE(foreign.error().find("cannot list"), std::string::npos) << foreign.error();
}

}  // namespace
}  // namespace vellomire::bundle
