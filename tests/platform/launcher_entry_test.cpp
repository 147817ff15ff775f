// The launcher entry and the start-at-login entry following the bundle, on real files in a
// temporary home; the launcher entry's text is checked by desktop-file-validate.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "platform/launcher_entry_xdg.hpp"
#include "platform/login_items_xdg.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::test {
namespace {

namespace fs = std::filesystem;
using platform::UserEnvironment;
using platform::xdg::entry_value;
using platform::xdg::launcher_entry_path;
using platform::xdg::refresh_desktop_entries;

// The identifier names the entry file with ".desktop" added, so both entries are called
// "dev.vellomire.desktop.desktop".
constexpr const char* kIdentifier = "dev.vellomire.desktop";
// Checked for by absolute path: PassesDesktopFileValidate skips when this file does not exist.
constexpr const char* kValidator = "/usr/bin/desktop-file-validate";

// Only the home folder is given and every other field stays empty, so each entry falls back to its
// place under home.
UserEnvironment home_only(const TempDir& home) {
  return {home.path().string(), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

// Where the launcher entry lands when no data folder is set:
// ~/.local/share/applications/<identifier>.desktop.
fs::path launcher_in(const TempDir& home) {
  return home.path() / ".local/share/applications" / (std::string(kIdentifier) + ".desktop");
}

// Where the start-at-login entry lands when no config folder is set:
// ~/.config/autostart/<identifier>.desktop.
fs::path autostart_in(const TempDir& home) {
  return home.path() / ".config/autostart" / (std::string(kIdentifier) + ".desktop");
}

// Sorted file names of one folder, so a comparison does not depend on directory order; used to
// show that no temporary file is left beside an entry.
std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

TEST(LauncherEntry, LivesInTheDataFoldersApplicationsFolder) {
  TempDir home;
  EXPECT_EQ(launcher_entry_path(home_only(home), kIdentifier), launcher_in(home));
  UserEnvironment env = home_only(home);
  env.xdg_data_home = (home / "data").string();
  EXPECT_EQ(launcher_entry_path(env, kIdentifier),
            home / "data/applications/dev.vellomire.desktop.desktop");
  // A relative value does not count, as for every XDG base folder.
  env.xdg_data_home = "data";
  EXPECT_EQ(launcher_entry_path(env, kIdentifier), launcher_in(home));
  // With no home at all there is no place for the entry, so no path comes back and the refresh
  // returns an error.
  EXPECT_EQ(launcher_entry_path(UserEnvironment{}, kIdentifier), std::nullopt);
  EXPECT_FALSE(refresh_desktop_entries(UserEnvironment{}, kIdentifier, "/opt/v/vellomire-desktop"));
}

TEST(LauncherEntry, IsWrittenOnceAndAgainWhenTheBundleMoves) {
  TempDir home;
  const fs::path first = home / "opt/vellomire/vellomire-desktop";
  auto refreshed = refresh_desktop_entries(home_only(home), kIdentifier, first);
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
  EXPECT_TRUE(refreshed->launcher);
  EXPECT_FALSE(refreshed->autostart);
  const std::string text = read_file(launcher_in(home));
  // TryExec holds the bare path while Exec holds it quoted.
  EXPECT_EQ(entry_value(text, "TryExec"), first.string());
  EXPECT_EQ(entry_value(text, "Exec"), "\"" + first.string() + "\"");
  // The icon is taken from the bundle folder: home/opt/vellomire/vellomire-desktop gives
  // home/opt/vellomire/icons/128x128.png.
  EXPECT_EQ(entry_value(text, "Icon"), (home / "opt/vellomire/icons/128x128.png").string());
  EXPECT_EQ(entry_value(text, "Terminal"), "false");
  EXPECT_EQ(entry_value(text, "Categories"), "Utility;");
  struct stat st {};
  ASSERT_EQ(::stat(launcher_in(home).c_str(), &st), 0);
  // Masking with 07777 keeps only the permission bits, so the file type bits do not spoil the
  // comparison with 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // No start-at-login entry appears by itself.
  EXPECT_FALSE(fs::exists(autostart_in(home)));

  // The same place again: nothing to do, and the user's own changes stay.
  write_file(launcher_in(home), text + "NoDisplay=true\n");
  refreshed = refresh_desktop_entries(home_only(home), kIdentifier, first);
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
  // An unchanged path reports no launcher change, and the file keeps the line the user added byte
  // for byte.
  EXPECT_FALSE(refreshed->launcher);
  EXPECT_EQ(read_file(launcher_in(home)), text + "NoDisplay=true\n");

  // Moved: the entry starts the new place; no temporary file is left beside it.
  const fs::path moved = home / "Apps/Vellomire 2/vellomire-desktop";
  refreshed = refresh_desktop_entries(home_only(home), kIdentifier, moved);
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
  EXPECT_TRUE(refreshed->launcher);
  EXPECT_EQ(entry_value(read_file(launcher_in(home)), "TryExec"), moved.string());
  // A single name in the folder shows the rewrite leaves no temporary file behind.
  EXPECT_EQ(folder_entries(launcher_in(home).parent_path()),
            std::vector<std::string>{"dev.vellomire.desktop.desktop"});
}

TEST(LauncherEntry, WhatIsNotAnEntryInItsPlaceIsReplaced) {
  TempDir home;
  fs::create_directories(launcher_in(home).parent_path());
  // A named pipe sits where the entry goes; the refresh must still report a write and leave a
  // regular file there.
  ASSERT_EQ(::mkfifo(launcher_in(home).c_str(), 0644), 0);
  const fs::path executable = home / "v/vellomire-desktop";
  auto refreshed = refresh_desktop_entries(home_only(home), kIdentifier, executable);
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
  EXPECT_TRUE(refreshed->launcher);
  EXPECT_TRUE(fs::is_regular_file(launcher_in(home)));
  EXPECT_EQ(entry_value(read_file(launcher_in(home)), "TryExec"), executable.string());
}

// The launcher starts the app as the start-at-login entry does: through env where the path
// holds a "%", which GLib would otherwise fail to find.
TEST(LauncherEntry, ExecIsTheStartAtLoginEntrys) {
  TempDir home;
  const fs::path executable = home / "100%/vellomire-desktop";
  ASSERT_TRUE(refresh_desktop_entries(home_only(home), kIdentifier, executable).has_value());
  const std::string text = read_file(launcher_in(home));
  EXPECT_EQ(entry_value(text, "Exec"), *platform::xdg::exec_value(executable.string()));
  // The "100%" folder makes exec_value choose the env form, so Exec must begin with env and a
  // quote.
  EXPECT_TRUE(entry_value(text, "Exec").value_or("").starts_with("env \"")) << text;
}

TEST(LauncherEntry, PassesDesktopFileValidate) {
  if (!fs::exists(kValidator)) GTEST_SKIP() << "desktop-file-validate is not installed";
  // Each folder name is a fresh home under test: shell specials, a backslash, non-ASCII UTF-8
  // text, and a percent sign.
  for (const char* folder : {"opt/vellomire", "My Apps/a $HOME `id` \"q\" 'x' ;&|<>*?#()~",
                             "back\\slash", "\xc3\xa9t\xc3\xa9 \xe2\x9c\x93", "100%"}) {
    SCOPED_TRACE(folder);
    TempDir home;
    auto refreshed =
        refresh_desktop_entries(home_only(home), kIdentifier, home / folder / "vellomire-desktop");
    ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
    auto validated = run_to_end({kValidator, launcher_in(home).string()}, {});
    EXPECT_EQ(validated.status, 0) << validated.out << validated.err;
    // Status 0 alone is not enough: the validator must print nothing, so warnings fail the test
    // too.
    EXPECT_EQ(validated.out + validated.err, "");
  }
}

// One start-at-login case. entry gives the autostart text that exists before the refresh, or
// nullopt for none. rewritten is the autostart flag the refresh must report. hidden_after says
// whether "Hidden=true" must still end the file.
struct AutostartCase {
  const char* name;
  std::function<std::optional<std::string>(const fs::path& old_executable)> entry;
  bool rewritten;
  bool hidden_after;
};

// gtest prints only the case name, not the std::function.
void PrintTo(const AutostartCase& c, std::ostream* os) {
  *os << c.name;
}

class AutostartFollowsTheBundle : public testing::TestWithParam<AutostartCase> {};

TEST_P(AutostartFollowsTheBundle, OnlyWhenItStartsThisAppElsewhere) {
  TempDir home;
  const fs::path old_executable = home / "old place/vellomire-desktop";
  const fs::path executable = home / "new place/vellomire-desktop";
  // The prior entry is built for the old place, so an entry of ours points elsewhere unless a case
  // builds it otherwise.
  const auto before = GetParam().entry(old_executable);
  if (before) {
    fs::create_directories(autostart_in(home).parent_path());
    write_file(autostart_in(home), *before);
  }

  auto refreshed = refresh_desktop_entries(home_only(home), kIdentifier, executable);
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
  EXPECT_EQ(refreshed->autostart, GetParam().rewritten);
  if (!before) {
    EXPECT_FALSE(fs::exists(autostart_in(home)));
    return;
  }
  const std::string after = read_file(autostart_in(home));
  if (!GetParam().rewritten) {
    EXPECT_EQ(after, *before);
    return;
  }
  auto expected =
      platform::xdg::autostart_entry_text(executable, platform::xdg::bundle_icon(executable));
  ASSERT_TRUE(expected.has_value());
  // The expected text comes from the same functions the refresh uses, so only placement and a kept
  // "Hidden=true" are checked here.
  EXPECT_EQ(after, *expected + (GetParam().hidden_after ? "Hidden=true\n" : ""));
}

// The autostart text of this app for the given executable; the dereference takes the path as one
// the text can carry.
std::optional<std::string> ours(const fs::path& executable) {
  return *platform::xdg::autostart_entry_text(executable, platform::xdg::bundle_icon(executable));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, AutostartFollowsTheBundle,
    testing::Values(
        AutostartCase{"Absent", [](const fs::path&) { return std::nullopt; }, false, false},
        AutostartCase{"OursElsewhere", ours, true, false},
        AutostartCase{"OursSwitchedOff",
                      [](const fs::path& p) { return *ours(p) + "Hidden=true\n"; }, true, true},
        AutostartCase{"OursHere",
                      [](const fs::path& p) {
                        // old_executable is home/old place/vellomire-desktop; two parents up is
                        // home, so this builds the entry for home/new place/vellomire-desktop, the
                        // refresh's own target, which leaves nothing to rewrite.
                        return ours(p.parent_path().parent_path() / "new place" / p.filename());
                      },
                      false, false},
        AutostartCase{"AnotherProgram",
                      [](const fs::path&) {
                        // TryExec names another program, so the entry is left untouched.
                        return std::string(
                            "[Desktop Entry]\nType=Application\nName=Other\nTryExec=/usr/bin/"
                            "other\nExec=/usr/bin/other\n");
                      },
                      false, false},
        AutostartCase{"NoTryExec",
                      [](const fs::path&) {
                        // Without TryExec the entry is left untouched.
                        return std::string("[Desktop Entry]\nType=Application\nName=X\nExec=x\n");
                      },
                      false, false}),
    [](const auto& p) { return std::string(p.param.name); });

// Only the [Desktop Entry] group is read, so TryExec under [Other Group] is ignored. Spaces around
// "=" and at the end are trimmed.
TEST(EntryValue, ReadsTheMainGroupWithItsEscapesUndone) {
  const std::string text =
      "# comment\n[Other Group]\nTryExec=/wrong\n[Desktop Entry]\nName = Vellomire \n"
      "TryExec=\\s/a\\\\b\\tc\\nd\\re\\q\nEmpty=\n";
  EXPECT_EQ(entry_value(text, "Name"), "Vellomire");
  EXPECT_EQ(entry_value(text, "TryExec"), " /a\\b\tc\nd\re\\q");
  // A key with an empty value gives an empty string, not nullopt.
  EXPECT_EQ(entry_value(text, "Empty"), "");
  EXPECT_EQ(entry_value(text, "Exec"), std::nullopt);
  // A key outside any group is not found.
  EXPECT_EQ(entry_value("TryExec=/x\n", "TryExec"), std::nullopt);
}

}  // namespace
}  // namespace vellomire::test
