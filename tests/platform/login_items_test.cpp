// Start at login on both platforms' terms, on real files in a temporary home: the freedesktop
// autostart entry (read back by GLib's own desktop-entry launcher) and the macOS launch agent
// (read back by a property-list parser).
#include "platform/login_items.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "platform/login_items_macos.hpp"
#include "platform/login_items_xdg.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::UserEnvironment;

// The identifier names both the autostart file (<identifier>.desktop) and the launch agent
// (<identifier>.plist).
constexpr const char* kIdentifier = "dev.vellomire.desktop";
// Runs GLib's desktop-entry code and plistlib; the tests that need it skip when it is missing.
constexpr const char* kSystemPython = "/usr/bin/python3";

// Only home is set. The second field is the config folder, as
// LivesInTheConfigFoldersAutostartFolder fills it.
UserEnvironment home_only(const TempDir& home) {
  return {home.path().string(), std::nullopt, std::nullopt, std::nullopt};
}

// Sorted names of one folder, used to show that writes and renames leave only the entry itself.
std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Returns the permission bits only. A failed stat is reported, and the zeroed struct then gives 0,
// which fails the mode check too.
mode_t file_mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Polls up to 600 times 50 ms, 30 s in all, because the launched program runs on its own. A file
// that exists but is empty is not enough, since the shell's ">" creates the file before printf
// writes to it.
bool wait_for_file(const fs::path& path) {
  for (int i = 0; i < 600; ++i) {
    if (fs::exists(path) && !read_file(path).empty()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A shell script that records how it was started.
fs::path recording_script(const fs::path& folder, const std::string& name) {
  fs::create_directories(folder);
  auto script = folder / name;
  // The script records "$#", its argument count, and "$0", the path it was started by, in the file
  // named by VELLOMIRE_TEST_MARKER.
  write_file(script, "#!/bin/sh\nprintf '%s\\n%s\\n' \"$#\" \"$0\" > \"$VELLOMIRE_TEST_MARKER\"\n");
  // owner_all gives 0700, so the script can be run.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// ---------------------------------------------------------------- freedesktop autostart entry

TEST(XdgAutostartEntry, LivesInTheConfigFoldersAutostartFolder) {
  TempDir home;
  platform::xdg::AutostartEntry in_home(home_only(home), kIdentifier, "/usr/bin/true");
  EXPECT_EQ(in_home.entry_path(), home.path() / ".config/autostart/dev.vellomire.desktop.desktop");

  // An absolute config folder moves the entry to <cfg>/autostart.
  UserEnvironment custom{home.path().string(), (home.path() / "cfg").string(), std::nullopt,
                         std::nullopt};
  platform::xdg::AutostartEntry in_custom(custom, kIdentifier, "/usr/bin/true");
  EXPECT_EQ(in_custom.entry_path(), home.path() / "cfg/autostart/dev.vellomire.desktop.desktop");

  // A relative XDG_CONFIG_HOME does not count.
  UserEnvironment relative{home.path().string(), "cfg", std::nullopt, std::nullopt};
  platform::xdg::AutostartEntry in_relative(relative, kIdentifier, "/usr/bin/true");
  EXPECT_EQ(in_relative.entry_path(), in_home.entry_path());
}

TEST(XdgAutostartEntry, EnableWritesTheEntryAndDisableRemovesIt) {
  TempDir home;
  platform::xdg::AutostartEntry entry(home_only(home), kIdentifier,
                                      "/opt/Vellomire/vellomire-desktop");
  // The dereference holds because a home is set, which gives a path.
  const auto path = *entry.entry_path();

  // A missing folder reads as off, not as an error.
  EXPECT_EQ(entry.is_enabled(), false);  // not even the folder exists yet
  ASSERT_TRUE(entry.enable());
  EXPECT_EQ(entry.is_enabled(), true);
  // TryExec holds the bare path and Exec the quoted one. Icon is the icons/128x128.png file beside
  // the executable.
  EXPECT_EQ(read_file(path),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Vellomire\n"
            "Comment=Keeps the Vellomire server running and opens its web interface\n"
            "Icon=/opt/Vellomire/icons/128x128.png\n"
            "TryExec=/opt/Vellomire/vellomire-desktop\n"
            "Exec=\"/opt/Vellomire/vellomire-desktop\"\n");
  // Permission bits 0644: the owner writes, and everyone reads.
  EXPECT_EQ(file_mode(path), 0644u);
  EXPECT_THAT(folder_entries(path.parent_path()),
              testing::ElementsAre("dev.vellomire.desktop.desktop"));

  ASSERT_TRUE(entry.enable());  // again: replaced in place
  EXPECT_THAT(folder_entries(path.parent_path()),
              testing::ElementsAre("dev.vellomire.desktop.desktop"));

  ASSERT_TRUE(entry.disable());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(entry.is_enabled(), false);
  // disable succeeds on an entry that is already gone, so it may be called twice.
  EXPECT_TRUE(entry.disable());  // already gone
}

TEST(XdgAutostartEntry, EntryHiddenInTheDesktopsSettingsCountsAsOff) {
  TempDir home;
  platform::xdg::AutostartEntry entry(home_only(home), kIdentifier, "/opt/v");
  ASSERT_TRUE(entry.enable());
  write_file(*entry.entry_path(),
             "[Desktop Entry]\nType=Application\nExec=/opt/v\nHidden = true\n");
  EXPECT_EQ(entry.is_enabled(), false);
  ASSERT_TRUE(entry.enable());
  EXPECT_EQ(entry.is_enabled(), true);
  // Only the main group counts.
  write_file(*entry.entry_path(),
             "[Desktop Entry]\nExec=/opt/v\n[Desktop Action x]\nHidden=true\n");
  EXPECT_EQ(entry.is_enabled(), true);
}

TEST(XdgAutostartEntry, WithoutAHomeEveryStepFails) {
  platform::xdg::AutostartEntry entry(UserEnvironment{}, kIdentifier, "/opt/v");
  // Each method fails with the same message when there is no home.
  EXPECT_EQ(entry.is_enabled().error(), "no home folder to keep the autostart entry in");
  EXPECT_EQ(entry.enable().error(), "no home folder to keep the autostart entry in");
  EXPECT_EQ(entry.disable().error(), "no home folder to keep the autostart entry in");
}

TEST(XdgAutostartEntry, FailuresCarryTheSystemsReason) {
  TempDir home;
  platform::xdg::AutostartEntry entry(home_only(home), kIdentifier, "/opt/v");
  const auto path = *entry.entry_path();
  const auto folder = path.parent_path();

  // A file where the autostart folder should be.
  fs::create_directories(folder.parent_path());
  // A plain file in place of the folder reads as off, not as an error, but creating the folder
  // fails with ENOTDIR.
  write_file(folder, "not a folder");
  EXPECT_EQ(entry.is_enabled(), false);
  EXPECT_EQ(entry.enable().error(),
            "Failed to create " + folder.string() + ": Not a directory (os error 20)");
  fs::remove(folder);

  // A folder where the entry should be: the rename fails and leaves no temporary file behind.
  fs::create_directories(path / "inside");
  auto enabled = entry.enable();
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error(), "Failed to write " + path.string() + ": Is a directory (os error 21)");
  EXPECT_THAT(folder_entries(folder), testing::ElementsAre("dev.vellomire.desktop.desktop"));
  EXPECT_EQ(entry.disable().error(),
            "Failed to remove " + path.string() + ": Is a directory (os error 21)");
  fs::remove_all(path);

  // A loop of links in place of the folder.
  fs::remove_all(folder);
  // A link that points at itself, so looking up any path through it loops until ELOOP.
  fs::create_symlink(folder, folder);
  EXPECT_EQ(entry.is_enabled().error(), "Failed to look at " + path.string() +
                                            ": Too many levels of symbolic links (os error 40)");
}

TEST(XdgAutostartEntry, UnwritableFolderFailsWithPermissionDenied) {
  // root ignores permission bits, so the failure could not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir home;
  platform::xdg::AutostartEntry entry(home_only(home), kIdentifier, "/opt/v");
  const auto folder = entry.entry_path()->parent_path();
  fs::create_directories(folder);
  // Read and execute without write: no file can be created in the folder.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  auto enabled = entry.enable();
  ASSERT_FALSE(enabled);
  // Only the ending is checked; the start names whichever step and path failed.
  EXPECT_THAT(enabled.error(), testing::EndsWith(": Permission denied (os error 13)"));
}

TEST(XdgAutostartEntry, PathsADesktopEntryCannotCarryAreRefused) {
  TempDir home;
  for (const std::string& bad :
       {std::string("/opt/\xff\xfe/v"), std::string("/opt/a\x01z"), std::string("/opt/a=b%c/v")}) {
    platform::xdg::AutostartEntry entry(home_only(home), kIdentifier, bad);
    EXPECT_FALSE(entry.enable()) << bad;
    // A refused enable writes nothing, so the entry stays off.
    EXPECT_EQ(entry.is_enabled(), false);
  }
}

// One path and the exact Exec argument the path must become.
struct ExecCase {
  const char* name;
  std::string path;
  std::string exec;
};

class ExecQuoting : public testing::TestWithParam<ExecCase> {};

TEST_P(ExecQuoting, FollowsTheDesktopEntryRules) {
  EXPECT_EQ(platform::xdg::exec_argument(GetParam().path), GetParam().exec);
}

INSTANTIATE_TEST_SUITE_P(Paths, ExecQuoting,
                         testing::Values(ExecCase{"Plain", "/usr/bin/vellomire",
                                                  R"("/usr/bin/vellomire")"},
                                         ExecCase{"Space", "/opt/My Apps/v", R"("/opt/My Apps/v")"},
                                         ExecCase{"Quote", "/opt/a\"b", R"("/opt/a\\"b")"},
                                         ExecCase{"Dollar", "/opt/$HOME/v", R"("/opt/\\$HOME/v")"},
                                         ExecCase{"Backtick", "/opt/`id`", R"("/opt/\\`id\\`")"},
                                         ExecCase{"Backslash", "/opt/a\\b", R"("/opt/a\\\\b")"},
                                         ExecCase{"Percent", "/opt/100%/v", R"("/opt/100%%/v")"},
                                         ExecCase{"Newline", "/opt/a\nb", R"("/opt/a\nb")"},
                                         ExecCase{"Others", "/opt/~a'b;c&d|e<f>g*h?i#j(k)",
                                                  R"x("/opt/~a'b;c&d|e<f>g*h?i#j(k)")x"},
                                         ExecCase{"Unicode", "/opt/Vellomire \xc3\xa9t\xc3\xa9",
                                                  "\"/opt/Vellomire \xc3\xa9t\xc3\xa9\""}),
                         [](const auto& p) { return std::string(p.param.name); });

// The Exec value: the argument alone, or started through env when the path holds "%".
TEST(ExecValue, StartsAPathWithAPercentThroughEnv) {
  EXPECT_EQ(platform::xdg::exec_value("/opt/Vellomire/v"), R"("/opt/Vellomire/v")");
  EXPECT_EQ(platform::xdg::exec_value("/opt/100%/v"), R"(env "/opt/100%%/v")");
  // "%u" is doubled like any "%", and "$" gets the escaped backslash, all inside the env form.
  EXPECT_EQ(platform::xdg::exec_value("/opt/%u $x/v"), R"(env "/opt/%%u \\$x/v")");
  // "=" alone needs no env, so the plain argument stays.
  EXPECT_EQ(platform::xdg::exec_value("/opt/a=b/v"), R"("/opt/a=b/v")");
  // env would take the path for a variable to set.
  EXPECT_EQ(platform::xdg::exec_value("/opt/a=b%/v").error(),
            "the executable's path holds both % and =, which an autostart entry cannot start");
}

// GLib's launcher reads the entry as a desktop would at login: TryExec finds the executable
// (else it takes the entry for a program that is not installed), Icon names the bundle's icon
// file, and the executable starts, also from a folder whose name holds "%" (GLib looks the
// program up before it undoes "%%").
class XdgEntryLaunch : public testing::TestWithParam<std::pair<const char*, std::string>> {};

TEST_P(XdgEntryLaunch, StartsTheExecutableWithNoArguments) {
  if (!fs::exists(kSystemPython)) GTEST_SKIP() << "no system Python";
  TempDir home;
  // The file name holds a space, so quoting is tested in the last part as well as in the folder.
  const auto script = recording_script(home.path() / "apps" / GetParam().second, "vellomire app");
  const auto marker = home.path() / "started";
  platform::xdg::AutostartEntry entry(home_only(home), kIdentifier, script);
  ASSERT_TRUE(entry.enable());

  // Exits 2 when GLib refuses the entry and 1 when launching fails. It prints the icon file and
  // description first. The marker variable is passed to Python, and the launched script inherits
  // it.
  auto launched = run_to_end({kSystemPython, "-c",
                              "import sys, gi\n"
                              "gi.require_version('Gio', '2.0')\n"
                              "from gi.repository import Gio\n"
                              "info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])\n"
                              "if info is None: sys.exit(2)\n"
                              "print(info.get_icon().get_file().get_path())\n"
                              "print(info.get_description())\n"
                              "sys.exit(0 if info.launch([], None) else 1)\n",
                              entry.entry_path()->string()},
                             {{"VELLOMIRE_TEST_MARKER", marker.string()}}, 60s);
  ASSERT_EQ(launched.status, 0) << launched.err;
  // The icon must resolve to the icons folder beside the script, and the description must be the
  // entry's Comment.
  EXPECT_EQ(launched.out, (script.parent_path() / "icons/128x128.png").string() +
                              "\nKeeps the Vellomire server running and opens its web interface\n");
  ASSERT_TRUE(wait_for_file(marker));
  // "0" arguments and the full script path as $0 show that the program started directly with no
  // arguments.
  EXPECT_EQ(read_file(marker), "0\n" + script.string() + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Folders, XdgEntryLaunch,
    testing::Values(std::pair{"Plain", std::string("bin")},
                    std::pair{"Spaces", std::string("My Apps")},
                    std::pair{"ShellSpecials", std::string("a $HOME `id` \"q\" 'x' ;&|<>*?#()~")},
                    std::pair{"Backslashes", std::string("back\\slash\\\\n")},
                    std::pair{"Unicode", std::string("\xc3\xa9t\xc3\xa9 \xe2\x9c\x93")},
                    std::pair{"Percent", std::string("100%")},
                    std::pair{"FieldCodes", std::string("%u %F %% %")}),
    [](const auto& p) { return std::string(p.param.first); });

// ---------------------------------------------------------------- macOS launch agent

TEST(MacLaunchAgent, EnableWritesTheAgentAndDisableRemovesIt) {
  TempDir home;
  platform::macos::LaunchAgent agent(
      home_only(home), kIdentifier, "/Applications/Vellomire.app/Contents/MacOS/vellomire-desktop");
  const auto path = home.path() / "Library/LaunchAgents/dev.vellomire.desktop.plist";
  // The agent lives in ~/Library/LaunchAgents/<identifier>.plist.
  EXPECT_EQ(agent.agent_path(), path);

  EXPECT_EQ(agent.is_enabled(), false);
  ASSERT_TRUE(agent.enable());
  EXPECT_EQ(agent.is_enabled(), true);
  // One ProgramArguments element: the executable with no arguments. RunAtLoad makes it start when
  // the agent is loaded.
  EXPECT_EQ(read_file(path),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key>\n"
            "  <string>dev.vellomire.desktop</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array>\n"
            "    <string>/Applications/Vellomire.app/Contents/MacOS/vellomire-desktop</string>\n"
            "  </array>\n"
            "  <key>RunAtLoad</key>\n"
            "  <true/>\n"
            "</dict>\n"
            "</plist>\n");
  EXPECT_EQ(file_mode(path), 0644u);
  EXPECT_THAT(folder_entries(path.parent_path()),
              testing::ElementsAre("dev.vellomire.desktop.plist"));

  ASSERT_TRUE(agent.disable());
  EXPECT_EQ(agent.is_enabled(), false);
  // disable succeeds again once the file is gone.
  EXPECT_TRUE(agent.disable());
}

TEST(MacLaunchAgent, FailuresCarryTheSystemsReason) {
  TempDir home;
  platform::macos::LaunchAgent agent(home_only(home), kIdentifier, "/Applications/V.app/v");
  const auto path = *agent.agent_path();
  // A folder at the agent's path makes both the write and the remove fail with EISDIR.
  fs::create_directories(path);
  EXPECT_EQ(agent.enable().error(),
            "Failed to write " + path.string() + ": Is a directory (os error 21)");
  EXPECT_EQ(agent.disable().error(),
            "Failed to remove " + path.string() + ": Is a directory (os error 21)");

  platform::macos::LaunchAgent homeless(UserEnvironment{}, kIdentifier, "/v");
  EXPECT_EQ(homeless.is_enabled().error(), "no home folder to keep the launch agent in");
  EXPECT_EQ(homeless.enable().error(), "no home folder to keep the launch agent in");

  platform::macos::LaunchAgent control(home_only(home), kIdentifier, "/Applications/a\x02.app");
  // A control character is refused with this message.
  EXPECT_EQ(control.enable().error(),
            "the executable's path holds a control character, which a property list cannot carry");
}

// A property-list parser gets back exactly the path and label that went in.
class MacLaunchAgentPaths : public testing::TestWithParam<std::pair<const char*, std::string>> {};

TEST_P(MacLaunchAgentPaths, ReadBackByAPropertyListParser) {
  if (!fs::exists(kSystemPython)) GTEST_SKIP() << "no system Python";
  TempDir home;
  const std::string executable =
      "/Applications/" + GetParam().second + "/Contents/MacOS/vellomire-desktop";
  platform::macos::LaunchAgent agent(home_only(home), kIdentifier, executable);
  ASSERT_TRUE(agent.enable());
  auto parsed =
      run_to_end({kSystemPython, "-c",
                  "import plistlib, sys\n"
                  "with open(sys.argv[1], 'rb') as f: p = plistlib.load(f)\n"
                  "assert sorted(p) == ['Label', 'ProgramArguments', 'RunAtLoad'], p\n"
                  "assert p['RunAtLoad'] is True, p\n"
                  "sys.stdout.buffer.write(p['Label'].encode() + b'\\0')\n"
                  "for a in p['ProgramArguments']: sys.stdout.buffer.write(a.encode() + b'\\0')\n",
                  agent.agent_path()->string()},
                 {}, 60s);
  ASSERT_EQ(parsed.status, 0) << parsed.err;
  // The exact match proves there is one argument, with every character as given.
  EXPECT_EQ(parsed.out, std::string(kIdentifier) + '\0' + executable + '\0');
}

INSTANTIATE_TEST_SUITE_P(
    Bundles, MacLaunchAgentPaths,
    testing::Values(std::pair{"Plain", std::string("Vellomire.app")},
                    std::pair{"XmlSpecials", std::string("A & B <C> \"D\" 'E'.app")},
                    std::pair{"LooksLikeMarkup",
                              std::string("</string><string>--evil</string>.app")},
                    std::pair{"Unicode", std::string("V\xc3\xa9llomire \xe2\x9c\x93.app")}),
    [](const auto& p) { return std::string(p.param.first); });

// dynamic_cast checks the concrete type this platform gets, and then the object must enable and
// read back as on.
TEST(LoginItemsFactory, PicksTheAutostartEntryOnThisPlatform) {
  TempDir home;
  auto items = platform::make_login_items(home_only(home), kIdentifier, "/opt/v");
#if defined(__APPLE__)
  EXPECT_TRUE(dynamic_cast<platform::macos::LaunchAgent*>(items.get()));
#else
  EXPECT_TRUE(dynamic_cast<platform::xdg::AutostartEntry*>(items.get()));
#endif
  ASSERT_TRUE(items->enable());
  EXPECT_EQ(items->is_enabled(), true);
}

}  // namespace
}  // namespace vellomire::test
