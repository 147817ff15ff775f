/*
 * Tests preferences kept in a folder named by the application identifier under a configuration
 * base. The folder holds a release-channel file, read as "canary" or "stable", and one
 * experimental-feature file per name, holding "enabled" or "disabled". Reads trim whitespace and
 * fall back to stable or off; channel problems go to the recorded log as warnings, while feature
 * reads stay silent. Writes replace a file whole, return the system's message on failure, and
 * refuse bad values and names before anything is created. Hostile files, folders that cannot be
 * made, and a missing base each have their own cases.
 */
#include "core/prefs/preferences.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/prefs/pref_file.hpp"
#include "core/text/text.hpp"
#include "support/recording_log.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::prefs {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::LogRecord;
using test::read_file;
using test::write_file;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr const char* kIdentifier = "com.vellomire.desktop";

// Every preference warning the tests expect is at Warn level under the "updater" target.
LogRecord warn(std::string message) {
  return LogRecord{log::Level::Warn, "updater", std::move(message)};
}

// Every path below `root`, so that a test can show that nothing was created anywhere.
std::vector<std::string> everything_under(const fs::path& root) {
  // Paths are relative to root and sorted, so a test can compare them with a fixed list or an
  // empty one.
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    found.push_back(fs::relative(entry.path(), root).string());
  std::sort(found.begin(), found.end());
  return found;
}

class PreferencesTest : public testing::Test {
 protected:
  // The folder is the base joined with the identifier; its files are release-channel and
  // experimental-feature-<name>.
  fs::path folder() const { return base / kIdentifier; }
  fs::path channel_file() const { return folder() / "release-channel"; }
  fs::path feature_file(const std::string& name) const {
    return folder() / ("experimental-feature-" + name);
  }

  test::TempDir temp;
  fs::path base = temp.path() / "home" / ".config";
  // Constructing prefs creates nothing on disk, which the tests expecting an empty temporary
  // folder rely on.
  Preferences prefs{base, kIdentifier};
  test::RecordingLog log;
};

// ---- release channel ------------------------------------------------------------------------

struct ChannelCase {
  const char* name;
  std::string content;
  std::string channel;
  // The one warning expected, with {path} for the file's full path; none when silent.
  std::optional<std::string> warning;
};

void PrintTo(const ChannelCase& c, std::ostream* os) {
  *os << c.name;
}

class ReleaseChannelContent : public PreferencesTest,
                              public testing::WithParamInterface<ChannelCase> {};

TEST_P(ReleaseChannelContent, ReadsAsTheChannelOrStableWithAWarning) {
  const auto& c = GetParam();
  fs::create_directories(folder());
  write_file(channel_file(), c.content);

  EXPECT_EQ(prefs.read_release_channel(), c.channel);

  if (c.warning) {
    std::string expected = *c.warning;
    // Each expected warning holds "{path}" exactly once; those six characters are replaced by the
    // channel file's full path.
    expected.replace(expected.find("{path}"), 6, channel_file().string());
    EXPECT_THAT(log.records(), ElementsAre(warn(expected)));
  } else {
    EXPECT_THAT(log.records(), IsEmpty());
  }
  EXPECT_EQ(read_file(channel_file()), c.content);  // never repaired
}

std::string unrecognized(const std::string& quoted_text) {
  // The quoted text is the content after trimming, in double quotes, with quote, line break,
  // backslash and NUL escaped, as the cases below show.
  return "Unrecognized channel " + quoted_text + " in {path}, defaulting to stable";
}
// Content that is not valid UTF-8 counts as a read failure with this reason, not as an unknown
// channel.
const std::string kNotUtf8 =
    "Failed to read {path}, defaulting to stable: stream did not contain "
    "valid UTF-8";

// Whitespace is trimmed at both ends, including Unicode kinds such as no-break, em and ideographic
// spaces, NEL and the line separator, but a zero-width space is not whitespace. After trimming the
// text must equal "canary" or "stable" exactly, so capitals, "beta", two lines or an inner NUL
// fall back to stable, and empty or all-space content quotes as "".
INSTANTIATE_TEST_SUITE_P(
    Contents, ReleaseChannelContent,
    testing::Values(
        ChannelCase{"Canary", "canary", "canary", std::nullopt},
        ChannelCase{"Stable", "stable", "stable", std::nullopt},
        ChannelCase{"CanaryWithLineBreak", "canary\n", "canary", std::nullopt},
        ChannelCase{"StableBetweenSpacesAndLineBreaks", "  stable\n\n", "stable", std::nullopt},
        ChannelCase{"CanaryWithCrLf", "canary\r\n", "canary", std::nullopt},
        ChannelCase{"UnicodeWhiteSpace", "\u00a0canary\u2003", "canary", std::nullopt},
        ChannelCase{"MoreUnicodeWhiteSpace", "\u3000\tcanary\u0085\u2028", "canary", std::nullopt},
        ChannelCase{"CapitalC", "Canary", "stable", unrecognized(R"("Canary")")},
        ChannelCase{"CapitalS", "Stable\n", "stable", unrecognized(R"("Stable")")},
        ChannelCase{"Beta", "beta", "stable", unrecognized(R"("beta")")},
        ChannelCase{"Empty", "", "stable", unrecognized(R"("")")},
        ChannelCase{"OnlyWhiteSpace", " \n\t\u00a0", "stable", unrecognized(R"("")")},
        ChannelCase{"QuoteAndLineBreakInside", "can\"a\nry\n", "stable",
                    unrecognized(R"("can\"a\nry")")},
        ChannelCase{"TwoLines", "canary\nstable", "stable", unrecognized(R"("canary\nstable")")},
        ChannelCase{"Backslash", "can\\ary", "stable", unrecognized(R"("can\\ary")")},
        ChannelCase{"NulInside", "canary\0"s, "stable", unrecognized(R"("canary\0")")},
        ChannelCase{"ZeroWidthSpaceIsNoWhiteSpace", "\u200bcanary", "stable",
                    unrecognized("\"\u200bcanary\"")},
        ChannelCase{"InvalidByte", "canary\xff", "stable", kNotUtf8},
        ChannelCase{"Latin1", "caf\xe9", "stable", kNotUtf8},
        ChannelCase{"Overlong",
                    "\xc0\xaf"
                    "canary",
                    "stable", kNotUtf8},
        ChannelCase{"Surrogate", "canary\xed\xa0\x80", "stable", kNotUtf8}),
    [](const auto& p) { return std::string(p.param.name); });

// A missing file is the normal state and gives stable with no warning.
TEST_F(PreferencesTest, AMissingChannelFileIsStableWithoutARecord) {
  EXPECT_EQ(prefs.read_release_channel(), "stable");
  EXPECT_THAT(log.records(), IsEmpty());
  EXPECT_TRUE(fs::is_directory(folder()));  // the lookup creates the folder
  EXPECT_FALSE(fs::exists(channel_file()));
}

TEST_F(PreferencesTest, AFolderInPlaceOfTheChannelFileIsAReadFailure) {
  fs::create_directories(channel_file());
  EXPECT_EQ(prefs.read_release_channel(), "stable");
  // The system's error text follows the fixed prefix; here the file's path names a directory.
  EXPECT_THAT(log.records(),
              ElementsAre(warn("Failed to read " + channel_file().string() +
                               ", defaulting to stable: Is a directory (os error 21)")));
}

TEST_F(PreferencesTest, ChannelPathIsTheFileInTheApplicationFolder) {
  // Asking for the path alone creates the folder, but no file in it.
  EXPECT_EQ(prefs.release_channel_file_path(), channel_file());
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_THAT(log.records(), IsEmpty());
}

class WrittenChannel : public PreferencesTest, public testing::WithParamInterface<std::string> {};

TEST_P(WrittenChannel, IsExactlyTheNameReplacingWhatWasThere) {
  fs::create_directories(folder());
  // The longer earlier content checks that the write truncates: the size must then equal the new
  // name's.
  write_file(channel_file(), "stable, and a much longer earlier content\n");

  auto written = prefs.write_release_channel(GetParam());

  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(*written, channel_file());
  // The name is stored byte for byte, with no line break added and no whitespace trimmed.
  EXPECT_EQ(read_file(channel_file()), GetParam());
  EXPECT_EQ(fs::file_size(channel_file()), GetParam().size());
  EXPECT_THAT(log.records(), IsEmpty());
}

// The command line accepts only stable and canary; the write itself takes any name as it is.
INSTANTIATE_TEST_SUITE_P(Names, WrittenChannel,
                         testing::Values("canary", "stable", "beta", "", " canary\n"));

TEST_F(PreferencesTest, WritingCanaryGivesSixBytesThatReadBack) {
  ASSERT_TRUE(prefs.write_release_channel("canary").has_value());  // folder created on the way
  // Six bytes is exactly "canary", so no line break is appended.
  EXPECT_EQ(fs::file_size(channel_file()), 6u);
  EXPECT_EQ(prefs.read_release_channel(), "canary");
  ASSERT_TRUE(prefs.write_release_channel("stable").has_value());
  EXPECT_EQ(prefs.read_release_channel(), "stable");
  EXPECT_THAT(log.records(), IsEmpty());
}

TEST_F(PreferencesTest, WrittenFilesGetDefaultPermissionsLessTheMask) {
  // With mask 027 new files get 0666 less 027, that is 0640, and new folders 0777 less 027, that
  // is 0750; the write also creates base, so it gets 0750 too.
  mode_t old_mask = ::umask(027);
  auto channel = prefs.write_release_channel("canary");
  auto feature = prefs.write_experimental_feature("mcp", "enabled");
  ::umask(old_mask);
  ASSERT_TRUE(channel.has_value());
  ASSERT_TRUE(feature.has_value());
  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Keeps the permission, set-id and sticky bits and drops the file-type bits.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(*channel), 0640u);
  EXPECT_EQ(mode(*feature), 0640u);
  EXPECT_EQ(mode(folder()), 0750u);
  EXPECT_EQ(mode(base), 0750u);
}

TEST_F(PreferencesTest, AWriteThatFailsReturnsTheSystemMessage) {
  fs::create_directories(channel_file());
  fs::create_directories(feature_file("mcp"));
  auto channel = prefs.write_release_channel("canary");
  ASSERT_FALSE(channel.has_value());
  // The error is the system's message alone, with no prefix naming the file.
  EXPECT_EQ(channel.error(), "Is a directory (os error 21)");
  auto feature = prefs.write_experimental_feature("mcp", "enabled");
  ASSERT_FALSE(feature.has_value());
  EXPECT_EQ(feature.error(), "Is a directory (os error 21)");
}

// ---- files that are not what they claim to be ------------------------------------------------

struct HostileFile {
  const char* name;
  // Puts the hostile thing at `path`.
  void (*place)(const fs::path& path);
  // The reason the channel warning gives.
  std::string reason;
};

void PrintTo(const HostileFile& h, std::ostream* os) {
  *os << h.name;
}

class HostilePreferenceFile : public PreferencesTest,
                              public testing::WithParamInterface<HostileFile> {};

// Each of these hung the reader or grew its memory without bound: a FIFO waits for a writer,
// /dev/zero never ends, a huge file is read whole.
TEST_P(HostilePreferenceFile, ReadsAsUnreadableAtOnceWithoutReadingIt) {
  fs::create_directories(folder());
  // The same hostile thing is placed at the channel file and at the mcp feature file.
  GetParam().place(channel_file());
  GetParam().place(feature_file("mcp"));

  EXPECT_EQ(prefs.read_release_channel(), "stable");
  EXPECT_THAT(log.records(), ElementsAre(warn("Failed to read " + channel_file().string() +
                                              ", defaulting to stable: " + GetParam().reason)));
  log.clear();
  // The feature read reports off and logs nothing, unlike the channel read just before.
  EXPECT_FALSE(prefs.is_experimental_feature_enabled("mcp"));
  EXPECT_THAT(log.records(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, HostilePreferenceFile,
    testing::Values(
        HostileFile{"Fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                    "not a regular file"},
        HostileFile{"LinkToDevZero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
                    "not a regular file"},
        HostileFile{"OneByteOverTheBound",
                    [](const fs::path& p) {
                      // Six bytes of "canary" plus kMaxPreferenceFileSize - 5 spaces is one byte
                      // over the bound; trimmed, it would read as canary, so only the size can
                      // reject it.
                      write_file(p, "canary" + std::string(kMaxPreferenceFileSize - 5, ' '));
                    },
                    "larger than 4096 bytes"},
        HostileFile{"SparseTwoGigabytes",
                    [](const fs::path& p) {
                      write_file(p, "");
                      // Resizing an empty file to 2 << 30 bytes gives a sparse file using no real
                      // disk space, which must be rejected from its size alone.
                      fs::resize_file(p, std::uintmax_t{2} << 30);
                    },
                    "larger than 4096 bytes"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(PreferencesTest, AFileOfExactlyTheBoundIsStillRead) {
  fs::create_directories(folder());
  // 6 + (bound - 6) and 7 + (bound - 7) bytes: both files are exactly the bound and still read
  // after trimming.
  const std::string padded = "canary" + std::string(kMaxPreferenceFileSize - 6, '\n');
  write_file(channel_file(), padded);
  write_file(feature_file("mcp"), "enabled" + std::string(kMaxPreferenceFileSize - 7, ' '));
  EXPECT_EQ(prefs.read_release_channel(), "canary");
  EXPECT_TRUE(prefs.is_experimental_feature_enabled("mcp"));
  EXPECT_THAT(log.records(), IsEmpty());
}

TEST_F(PreferencesTest, AnUnrecognizedLongChannelIsShownCut) {
  fs::create_directories(folder());
  write_file(channel_file(), std::string(3000, 'b'));
  EXPECT_EQ(prefs.read_release_channel(), "stable");
  // Only text::kMaxQuotedBytes bytes are quoted, followed by a note of the full 3000-byte length.
  EXPECT_THAT(log.records(),
              ElementsAre(warn("Unrecognized channel \"" + std::string(text::kMaxQuotedBytes, 'b') +
                               "\"... (cut, 3000 bytes in all) in " + channel_file().string() +
                               ", defaulting to stable")));
}

// ---- writes replace the file at once ----------------------------------------------------------

TEST_F(PreferencesTest, AWriteLeavesNoTemporaryFileBehind) {
  ASSERT_TRUE(prefs.write_release_channel("canary").has_value());
  ASSERT_TRUE(prefs.write_experimental_feature("mcp", "enabled").has_value());
  ASSERT_TRUE(prefs.write_release_channel("stable").has_value());
  // Three writes over two files leave exactly those two names; a temporary file left from a
  // replace would show up in this list.
  EXPECT_EQ(everything_under(folder()),
            (std::vector<std::string>{"experimental-feature-mcp", "release-channel"}));
}

TEST_F(PreferencesTest, AFailedWriteKeepsTheOldFileWhole) {
  fs::create_directories(folder());
  write_file(channel_file(), "canary");
  Result<fs::path> written;
  {
    // The file-size limit stops the write after two bytes, as a full disk would.
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // SIGXFSZ is ignored so that passing the limit makes the write fail with EFBIG, error 27,
    // instead of ending the process.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // The old content was written before the limit was set, so only the replacing write runs under
    // it.
    limited.rlim_cur = 2;
    ::setrlimit(RLIMIT_FSIZE, &limited);
    written = prefs.write_release_channel("stable");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
  }
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "File too large (os error 27)");
  EXPECT_EQ(read_file(channel_file()), "canary");
  // The failed write leaves the earlier content and no partial or temporary file beside it.
  EXPECT_EQ(everything_under(folder()), std::vector<std::string>{"release-channel"});
}

// A reader racing a writer used to see the truncated, not yet written file as an empty channel.
TEST_F(PreferencesTest, AReaderRacingWritesAlwaysSeesAWholeValue) {
  ASSERT_TRUE(prefs.write_release_channel("canary").has_value());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Sixty rounds switch both files back and forth between their two values while the reader
    // runs.
    for (int i = 0; i < 60; ++i) {
      (void)prefs.write_release_channel(i % 2 ? "canary" : "stable");
      (void)prefs.write_experimental_feature("mcp", i % 2 ? "enabled" : "disabled");
    }
    done = true;
  });
  int reads = 0;
  // The reader keeps going until the writer is done and at least 100 reads were made; a read that
  // saw a partial or empty file would log an unrecognized-channel warning, so an empty log means
  // each read saw a whole value.
  while (!done || reads < 100) {
    (void)prefs.read_release_channel();
    ++reads;
  }
  writer.join();
  EXPECT_THAT(log.records(), IsEmpty());
}

// ---- the folder cannot be made, or there is no configuration base --------------------------

struct Obstacle {
  const char* name;
  // Puts a file where a folder must go; returns the folder whose creation fails.
  fs::path (*place)(const fs::path& base);
};

void PrintTo(const Obstacle& o, std::ostream* os) {
  *os << o.name;
}

class FolderNotCreatable : public PreferencesTest, public testing::WithParamInterface<Obstacle> {};

TEST_P(FolderNotCreatable, ChannelWarnsTwiceAndFeaturesStaySilent) {
  GetParam().place(base);
  // The message names the application folder whichever ancestor is the file; ENOTDIR is error 20.
  const std::string failed_dir =
      "Failed to create data dir " + folder().string() + ": Not a directory (os error 20)";

  EXPECT_EQ(prefs.release_channel_file_path(), std::nullopt);
  EXPECT_THAT(log.records(), ElementsAre(warn(failed_dir)));
  log.clear();

  EXPECT_EQ(prefs.read_release_channel(), "stable");
  // A read warns twice: once for the folder, then once more for the unresolved path.
  EXPECT_THAT(log.records(),
              ElementsAre(warn(failed_dir),
                          warn("Could not resolve release-channel path, defaulting to stable")));
  log.clear();

  auto written = prefs.write_release_channel("canary");
  ASSERT_FALSE(written.has_value());
  // A write fails with its own error and warns once about the folder.
  EXPECT_EQ(written.error(), "could not resolve data directory");
  EXPECT_THAT(log.records(), ElementsAre(warn(failed_dir)));
  log.clear();

  EXPECT_EQ(prefs.experimental_feature_file_path("mcp"), std::nullopt);
  EXPECT_FALSE(prefs.is_experimental_feature_enabled("mcp"));
  auto feature = prefs.write_experimental_feature("mcp", "enabled");
  ASSERT_FALSE(feature.has_value());
  // Without a folder the feature calls fail just as an invalid name does, and log nothing.
  EXPECT_EQ(feature.error(), "invalid experimental feature name");
  EXPECT_THAT(log.records(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Obstacles, FolderNotCreatable,
                         testing::Values(Obstacle{"BaseIsAFile",
                                                  [](const fs::path& b) {
                                                    // The base path itself is a file, so neither it nor
                                                    // anything below it can be a folder.
                                                    fs::create_directories(b.parent_path());
                                                    write_file(b, "not a folder");
                                                    return b;
                                                  }},
                                         Obstacle{"ApplicationFolderIsAFile",
                                                  [](const fs::path& b) {
                                                    // The base is a real folder, but the identifier's
                                                    // entry in it is a file.
                                                    fs::create_directories(b);
                                                    write_file(b / kIdentifier, "not a folder");
                                                    return b / kIdentifier;
                                                  }},
                                         Obstacle{"AncestorIsAFile",
                                                  [](const fs::path& b) {
                                                    // The base's parent is a file, so the base cannot be
                                                    // created at all.
                                                    write_file(b.parent_path(), "not a folder");
                                                    return b.parent_path();
                                                  }}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(PreferencesWithoutConfigBase, DefaultToStableAndOffAndRefuseWrites) {
  test::RecordingLog log;
  // With no base there is no folder to create, and so no folder-creation warning.
  Preferences prefs(std::nullopt, kIdentifier);

  EXPECT_EQ(prefs.release_channel_file_path(), std::nullopt);
  EXPECT_THAT(log.records(), IsEmpty());
  EXPECT_EQ(prefs.read_release_channel(), "stable");
  EXPECT_THAT(log.records(),
              ElementsAre(warn("Could not resolve release-channel path, defaulting to stable")));
  log.clear();

  auto channel = prefs.write_release_channel("canary");
  ASSERT_FALSE(channel.has_value());
  EXPECT_EQ(channel.error(), "could not resolve data directory");

  EXPECT_EQ(prefs.experimental_feature_file_path("mcp"), std::nullopt);
  EXPECT_FALSE(prefs.is_experimental_feature_enabled("mcp"));
  auto feature = prefs.write_experimental_feature("mcp", "enabled");
  ASSERT_FALSE(feature.has_value());
  EXPECT_EQ(feature.error(), "invalid experimental feature name");
  // Even without a base a bad value gets the value error, so values are checked before the name or
  // the folder.
  auto bad_value = prefs.write_experimental_feature("mcp", "on");
  ASSERT_FALSE(bad_value.has_value());
  EXPECT_EQ(bad_value.error(), "feature value must be enabled or disabled");
  EXPECT_THAT(log.records(), IsEmpty());
}

// ---- experimental features ------------------------------------------------------------------

class ValidFeatureName : public PreferencesTest, public testing::WithParamInterface<std::string> {};

TEST_P(ValidFeatureName, HasItsOwnFileThatTurnsTheFeatureOnAndOff) {
  const std::string& name = GetParam();
  EXPECT_EQ(prefs.experimental_feature_file_path(name), feature_file(name));
  // Before any write the path is already known and the feature reads off.
  EXPECT_FALSE(prefs.is_experimental_feature_enabled(name));

  auto on = prefs.write_experimental_feature(name, "enabled");
  ASSERT_TRUE(on.has_value()) << on.error();
  EXPECT_EQ(*on, feature_file(name));
  // The value is stored exactly, with no line break.
  EXPECT_EQ(read_file(feature_file(name)), "enabled");
  EXPECT_TRUE(prefs.is_experimental_feature_enabled(name));

  auto off = prefs.write_experimental_feature(name, "disabled");
  ASSERT_TRUE(off.has_value()) << off.error();
  EXPECT_EQ(read_file(feature_file(name)), "disabled");
  EXPECT_FALSE(prefs.is_experimental_feature_enabled(name));

  // Switching off rewrites the same file, and no other file or temporary remains.
  EXPECT_EQ(everything_under(folder()), std::vector<std::string>{"experimental-feature-" + name});
  EXPECT_THAT(log.records(), IsEmpty());
}

// Valid names use only ASCII letters, digits, '-' and '_', single characters and 200-byte names
// included.
INSTANTIATE_TEST_SUITE_P(Names, ValidFeatureName,
                         testing::Values("mcp", "red-control", "x", "A_b-9", "-", "_", "0",
                                         "future_feature-2", std::string(200, 'f')));

class InvalidFeatureName : public PreferencesTest,
                           public testing::WithParamInterface<std::string> {};

TEST_P(InvalidFeatureName, HasNoFileReadsOffAndCannotBeWritten) {
  const std::string& name = GetParam();
  // An invalid name has no path at all, so a read is off without touching the disk.
  EXPECT_EQ(prefs.experimental_feature_file_path(name), std::nullopt);
  EXPECT_FALSE(prefs.is_experimental_feature_enabled(name));
  for (const char* value : {"enabled", "disabled"}) {
    auto written = prefs.write_experimental_feature(name, value);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "invalid experimental feature name");
  }
  // Nothing was made: not the folder, not a file in it, not a file beside it.
  EXPECT_THAT(everything_under(temp.path()), IsEmpty());
  EXPECT_THAT(log.records(), IsEmpty());
}

// Refused: empty and dot names; anything with a slash, backslash, space, line break, dot, colon,
// star or tilde; NUL bytes, which the s suffix keeps in the string; and letters outside ASCII,
// even ones that look like mcp.
INSTANTIATE_TEST_SUITE_P(Names, InvalidFeatureName,
                         testing::Values("", ".", "..", "../x", "../../../../tmp/x", "a/b", "/x",
                                         "a b", " mcp", "mcp ", "mcp\n", "a.b", "a\0b"s, "mcp\0"s,
                                         "m\u00e9p",            // an accented letter
                                         "\u043c\u0441\u043f",  // Cyrillic letters
                                         "\uff4d\uff43\uff50",  // full-width mcp
                                         "a:b", "a*b", "a\\b", "~"));

struct FeatureValueCase {
  std::string name;
  std::string value;
};

// Quoting makes NUL, spaces and line breaks visible in the printed parameter.
void PrintTo(const FeatureValueCase& c, std::ostream* os) {
  *os << text::quoted(c.name) << " = " << text::quoted(c.value);
}

class BadFeatureValue : public PreferencesTest,
                        public testing::WithParamInterface<FeatureValueCase> {};

TEST_P(BadFeatureValue, IsRefusedBeforeTheNameIsLookedAt) {
  auto written = prefs.write_experimental_feature(GetParam().name, GetParam().value);
  ASSERT_FALSE(written.has_value());
  // The value error wins even for names that are invalid themselves, such as "../x" and the empty
  // name.
  EXPECT_EQ(written.error(), "feature value must be enabled or disabled");
  EXPECT_THAT(everything_under(temp.path()), IsEmpty());
  EXPECT_THAT(log.records(), IsEmpty());
}

// Only "enabled" and "disabled" exactly are values: capitals, surrounding whitespace, a trailing
// NUL, "on", "1" and the empty string are refused.
INSTANTIATE_TEST_SUITE_P(
    Values, BadFeatureValue,
    testing::Values(FeatureValueCase{"mcp", "Enabled"}, FeatureValueCase{"mcp", "ENABLED"},
                    FeatureValueCase{"mcp", "Disabled"}, FeatureValueCase{"mcp", " enabled"},
                    FeatureValueCase{"mcp", "enabled\n"}, FeatureValueCase{"mcp", "on"},
                    FeatureValueCase{"mcp", "1"}, FeatureValueCase{"mcp", ""},
                    FeatureValueCase{"mcp", "enabled\0"s}, FeatureValueCase{"../x", "Enabled"},
                    FeatureValueCase{"", "on"}, FeatureValueCase{"a b", ""}));

struct FeatureContentCase {
  const char* name;
  std::string content;
  bool on;
};

void PrintTo(const FeatureContentCase& c, std::ostream* os) {
  *os << c.name;
}

class FeatureFileContent : public PreferencesTest,
                           public testing::WithParamInterface<FeatureContentCase> {};

TEST_P(FeatureFileContent, IsOnOnlyForEnabledAfterTrimming) {
  fs::create_directories(folder());
  write_file(feature_file("mcp"), GetParam().content);
  // Unlike the channel, any content other than enabled after trimming, invalid UTF-8 included,
  // reads off without a warning.
  EXPECT_EQ(prefs.is_experimental_feature_enabled("mcp"), GetParam().on);
  EXPECT_THAT(log.records(), IsEmpty());
  // The read never rewrites the file.
  EXPECT_EQ(read_file(feature_file("mcp")), GetParam().content);
}

// Trimming covers Unicode spaces and CR LF as for the channel; what is left must be exactly
// "enabled", in lower case and as a single word.
INSTANTIATE_TEST_SUITE_P(
    Contents, FeatureFileContent,
    testing::Values(FeatureContentCase{"Enabled", "enabled", true},
                    FeatureContentCase{"EnabledBetweenSpaces", " enabled \n", true},
                    FeatureContentCase{"EnabledWithUnicodeSpace", "\u00a0enabled\u3000\r\n", true},
                    FeatureContentCase{"Disabled", "disabled", false},
                    FeatureContentCase{"EnabledX", "enabledx", false},
                    FeatureContentCase{"CapitalE", "Enabled", false},
                    FeatureContentCase{"SpaceInside", "en abled", false},
                    FeatureContentCase{"TwoWords", "enabled\nenabled", false},
                    FeatureContentCase{"Empty", "", false}, FeatureContentCase{"Yes", "1", false},
                    FeatureContentCase{"NotUtf8", "enabled\xff", false},
                    FeatureContentCase{"OverlongSpace",
                                       "\xc0\xa0"
                                       "enabled",
                                       false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(PreferencesTest, AMissingOrFolderFeatureFileIsOffWithoutARecord) {
  EXPECT_FALSE(prefs.is_experimental_feature_enabled("mcp"));
  // A folder at the feature path reads off silently, where the channel reports the same case as a
  // read failure.
  fs::create_directories(feature_file("red-control"));
  EXPECT_FALSE(prefs.is_experimental_feature_enabled("red-control"));
  EXPECT_THAT(log.records(), IsEmpty());
}

TEST_F(PreferencesTest, WritingAFeatureReplacesLongerContent) {
  fs::create_directories(folder());
  // The longer earlier content shows that the write truncates.
  write_file(feature_file("mcp"), "disabled, and some longer earlier content\n");
  ASSERT_TRUE(prefs.write_experimental_feature("mcp", "enabled").has_value());
  EXPECT_EQ(read_file(feature_file("mcp")), "enabled");
}

TEST_F(PreferencesTest, FeaturesAreIndependentOfEachOtherAndOfTheChannel) {
  ASSERT_TRUE(prefs.write_experimental_feature("mcp", "enabled").has_value());
  ASSERT_TRUE(prefs.write_release_channel("canary").has_value());
  EXPECT_TRUE(prefs.is_experimental_feature_enabled("mcp"));
  EXPECT_FALSE(prefs.is_experimental_feature_enabled("red-control"));
  // Names are case-sensitive: "MCP" is a different, unset feature.
  EXPECT_FALSE(prefs.is_experimental_feature_enabled("MCP"));
  EXPECT_EQ(prefs.read_release_channel(), "canary");
  // Each preference lives in its own file, and nothing else is written.
  EXPECT_EQ(everything_under(folder()),
            (std::vector<std::string>{"experimental-feature-mcp", "release-channel"}));
}

TEST(KnownFeatures, AreMcpThenRedControlWithTheirVariables) {
  // The list holds exactly two features in this order, each with its environment variable name.
  ASSERT_EQ(kKnownFeatures.size(), 2u);
  EXPECT_EQ(kKnownFeatures[0].name, "mcp");
  EXPECT_EQ(kKnownFeatures[0].env_var, "VELLOMIRE_EXPERIMENTAL_MCP");
  EXPECT_EQ(kKnownFeatures[1].name, "red-control");
  EXPECT_EQ(kKnownFeatures[1].env_var, "VELLOMIRE_EXPERIMENTAL_RED_CONTROL");
}

}  // namespace
}  // namespace vellomire::prefs
