/*
 * Tests that a saved crash text is read back and turned into a report. The text has a header line,
 * "key value" fields, a "frames" section of hex addresses, a "maps" section of memory-map lines
 * and an optional "images" section that ties an object's start address to its build id.
 * parse_maps, modules_of and module_containing turn map lines into loaded objects and find the
 * object holding an address. report_from_saved then matches the saved objects to the objects
 * loaded now by build id, and passes each matched frame's rebased address to a describe callback
 * to get its name.
 */
#include "core/crash/saved_crash.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>

namespace vellomire::crash {
namespace {

// A complete saved crash with two frames and one map line; later tests cut it short or add to it.
const char* const kSaved =
    "vellomire crash report 1\n"
    "signal 11\n"
    "time 1767225600\n"
    "release vellomire-desktop@0.1.0\n"
    "environment desktop\n"
    "os_name Debian GNU/Linux\n"
    "os_version 12\n"
    "kernel_version 6.1.0-18-amd64\n"
    "arch x86_64\n"
    "frames\n"
    "0x55d0c0ffee10\n"
    "0x7f0000001234\n"
    "maps\n"
    "55d0c0fe0000-55d0c1000000 r-xp 00010000 fe:01 4242 /opt/Vellomire/vellomire-desktop\n";

TEST(SavedCrash, IsReadBack) {
  auto saved = parse_saved_crash(kSaved);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->signal, 11);
  EXPECT_EQ(saved->time, 1767225600);
  EXPECT_EQ(saved->release, "vellomire-desktop@0.1.0");
  EXPECT_EQ(saved->environment, "desktop");
  EXPECT_EQ(saved->system, (SystemInfo{"Debian GNU/Linux", "12", "6.1.0-18-amd64", "x86_64"}));
  EXPECT_EQ(saved->addresses, (std::vector<std::uintptr_t>{0x55d0c0ffee10, 0x7f0000001234}));
  // The maps section is kept as raw text, trailing newline included.
  EXPECT_EQ(
      saved->maps,
      "55d0c0fe0000-55d0c1000000 r-xp 00010000 fe:01 4242 /opt/Vellomire/vellomire-desktop\n");
}

TEST(SavedCrash, WithoutItsMapKeepsItsFrames) {
  std::string cut(kSaved);
  // Cutting at "maps\n" drops the whole section, the marker included; the frames before it must
  // still count as a full report.
  cut.resize(cut.find("maps\n"));
  auto saved = parse_saved_crash(cut);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->addresses.size(), 2u);
  EXPECT_TRUE(saved->maps.empty());
}

class BrokenSavedCrash : public testing::TestWithParam<std::string> {};

TEST_P(BrokenSavedCrash, IsRefused) {
  EXPECT_FALSE(parse_saved_crash(GetParam()));
}

// In order: empty text, a wrong first line, a text that ends before "frames", no signal field, a
// signal that is no number, and a frame line that is no hex address.
INSTANTIATE_TEST_SUITE_P(Texts, BrokenSavedCrash,
                         testing::Values("", "something else\nsignal 11\nframes\n",
                                         "vellomire crash report 1\nsignal 11\n",  // ends early
                                         "vellomire crash report 1\ntime 5\nframes\n",  // no signal
                                         "vellomire crash report 1\nsignal x\nframes\n",
                                         "vellomire crash report 1\nsignal 11\nframes\nzz\n"));

TEST(SignalName, NamesTheCaughtSignals) {
  EXPECT_EQ(signal_name(SIGSEGV), "SIGSEGV");
  EXPECT_EQ(signal_name(SIGBUS), "SIGBUS");
  EXPECT_EQ(signal_name(SIGILL), "SIGILL");
  EXPECT_EQ(signal_name(SIGFPE), "SIGFPE");
  EXPECT_EQ(signal_name(SIGABRT), "SIGABRT");
  // A number with no known name is written as "signal " followed by the number.
  EXPECT_EQ(signal_name(64), "signal 64");
}

// Of the seven lines only three are kept. Dropped are the anonymous line with no path, the
// "[stack]" pseudo-path, the garbage line and the backwards range whose start lies above its end.
// The path with spaces and " (deleted)" is kept.
TEST(MemoryMap, KeepsFileBackedLinesWithPathsAsTheyAre) {
  auto maps = parse_maps(
      "5600-5700 r--p 00000000 fe:01 10 /opt/app\n"
      "5700-5900 r-xp 00001000 fe:01 10 /opt/app\n"
      "7f00-7f10 rw-p 00000000 00:00 0 \n"
      "7ffd-7fff rw-p 00000000 00:00 0                          [stack]\n"
      "8000-9000 r-xp 00002000 fe:01 11 /home/u/My Apps/lib x.so (deleted)\n"
      "garbage line\n"
      "9000-8000 r-xp 00000000 fe:01 12 /backwards\n");
  ASSERT_EQ(maps.size(), 3u);
  // Fields in order: start, end, file offset (0x1000 from "00001000"), device, inode and path.
  EXPECT_EQ(maps[1], (Mapping{0x5700, 0x5900, 0x1000, "fe:01", 10, "/opt/app"}));
  EXPECT_EQ(maps[2].path, "/home/u/My Apps/lib x.so (deleted)");
  // A mapping with no permissions is still parsed; only its readable flag is false.
  EXPECT_FALSE(parse_maps("5600-5700 ---p 00000000 fe:01 10 /opt/app\n").at(0).readable);
}

TEST(MemoryMap, ConsecutiveMappingsOfOneFileAreOneObjectFromItsStart) {
  const auto modules =
      modules_of(parse_maps("5600-5700 r--p 00000000 fe:01 10 /opt/app\n"
                            "5700-5900 r-xp 00001000 fe:01 10 /opt/app\n"
                            "5900-5a00 rw-p 00003000 fe:01 10 /opt/app\n"
                            "7f00-7f10 r-xp 00002000 fe:01 11 /lib/libx.so\n"));
  // A file whose start is not mapped there is no object, only data read from a file.
  ASSERT_EQ(modules.size(), 1u);
  // The three /opt/app lines run on from 0x5600 to 0x5a00 and merge into one object spanning them,
  // with an empty build id. libx.so is mapped only from offset 0x2000, so it gives no object.
  EXPECT_EQ(modules[0], (Module{"/opt/app", 0x5600, 0x5a00, ""}));
  // 0x5742 lies in [0x5600, 0x5a00); 0x1234 lies in no object, so the result is null.
  EXPECT_EQ(module_containing(0x5742, modules), &modules[0]);
  EXPECT_EQ(module_containing(0x1234, modules), nullptr);
}

TEST(MemoryMap, ReadsAtMostItsBoundOfLines) {
  std::string text;
  // Each line has its own range, inode and path, so none merge or get dropped; only the bound cuts
  // the count.
  for (std::size_t i = 0; i < kMaxMapLines + 10; ++i)
    text += fmt::format("{:x}-{:x} r-xp 00000000 fe:01 {} /lib/l{}\n", 0x10000 + i * 0x1000,
                        0x11000 + i * 0x1000, i + 1, i);
  EXPECT_EQ(parse_maps(text).size(), kMaxMapLines);
}

// The address is put into the name so a test can see which address was asked for. The "ignored"
// module shows that the report sets a frame's module itself.
StackFrame fake_describe(std::uintptr_t address) {
  return StackFrame{address, "named_" + std::to_string(address), "f.cpp", 3, "ignored"};
}

// Adds the file's read-only mapping at offset 0, the object's start at 0x55d0c0fd0000, and an
// images line giving that start a build id.
const std::string kWithImages = std::string(kSaved) +
                                "55d0c0fd0000-55d0c0fe0000 r--p 00000000 fe:01 4242 "
                                "/opt/Vellomire/vellomire-desktop\n"
                                "images\n"
                                "0x55d0c0fd0000 0123456789abcdef0123456789abcdef01234567\n";

TEST(SavedCrash, BuildIdsOfTheObjectsFollowTheMap) {
  auto saved = parse_saved_crash(kWithImages);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(
      saved->images,
      (std::vector<SavedImage>{{0x55d0c0fd0000, "0123456789abcdef0123456789abcdef01234567"}}));
  // The images section is taken out of the map text.
  EXPECT_EQ(saved->maps.find("images"), std::string::npos);
  // A line the crashed process did not finish is passed over.
  auto cut = parse_saved_crash(kWithImages.substr(0, kWithImages.size() - 5));
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->images.empty());
}

TEST(SavedCrash, BecomesAReportNamingTheFramesOfObjectsWithTheSameBuildId) {
  auto saved = parse_saved_crash(kWithImages);
  ASSERT_TRUE(saved);
  // The same object, loaded elsewhere and from another path (an update moved the bundle).
  const std::vector<Module> here = {{"/other/place/vellomire-desktop", 0x1000, 0x40000,
                                     "0123456789abcdef0123456789abcdef01234567"}};
  // report_from_saved gets the objects loaded now and the describe callback, which names a frame
  // only when its object's build id matches.
  auto report = report_from_saved(*saved, here, fake_describe);
  EXPECT_EQ(report.message, "SIGSEGV");
  EXPECT_EQ(report.type, "SIGSEGV");
  EXPECT_EQ(report.mechanism, "signalhandler");
  EXPECT_EQ(report.signal, 11);
  EXPECT_EQ(report.timestamp, 1767225600);
  EXPECT_EQ(report.release, "vellomire-desktop@0.1.0");
  EXPECT_EQ(report.environment, "desktop");
  EXPECT_EQ(report.system.os_name, "Debian GNU/Linux");
  ASSERT_EQ(report.frames.size(), 2u);
  // 0x55d0c0ffee10 lies 0x2ee10 past the object's start, which is at 0x1000 here.
  EXPECT_EQ(report.frames[0], (StackFrame{0x55d0c0ffee10, "named_" + std::to_string(0x2fe10),
                                          "f.cpp", 3, "/opt/Vellomire/vellomire-desktop"}));
  // 0x7f0000001234 lies in no saved object, so it gets no name, file, line or module.
  EXPECT_EQ(report.frames[1], (StackFrame{0x7f0000001234, "", "", 0, ""}));
  // The image size is the saved span, 0x55d0c1000000 - 0x55d0c0fd0000 = 0x30000. Path and start
  // are the crashed process's own, not those of the matching object loaded now.
  EXPECT_EQ(report.images,
            (std::vector<DebugImage>{{"/opt/Vellomire/vellomire-desktop", 0x55d0c0fd0000, 0x30000,
                                      "0123456789abcdef0123456789abcdef01234567"}}));
}

TEST(SavedCrash, AnotherObjectUnderTheSamePathIsNotTheSameCode) {
  // An update replaced the binary: same path, same place, another build.
  auto saved = parse_saved_crash(kWithImages);
  ASSERT_TRUE(saved);
  const std::vector<Module> here = {
      {"/opt/Vellomire/vellomire-desktop", 0x55d0c0fd0000, 0x55d0c1000000, "ffff"}};
  auto report = report_from_saved(*saved, here, fake_describe);
  ASSERT_EQ(report.frames.size(), 2u);
  // Build id "ffff" differs from the saved one, so the frame is not described. It still names the
  // saved object's path.
  EXPECT_EQ(report.frames[0].function, "");
  EXPECT_EQ(report.frames[0].module, "/opt/Vellomire/vellomire-desktop");
  // Without a build id there is nothing to match.
  auto without = parse_saved_crash(kSaved);
  ASSERT_TRUE(without);
  EXPECT_EQ(report_from_saved(*without, here, fake_describe).frames[0].function, "");
}

TEST(SavedCrash, FramesOfTheBundleAreTheAppsAndTheReportersAreNot) {
  std::string text = kWithImages;
  // Inserting with a length of zero adds the bundle and version fields just before os_name.
  text.replace(text.find("os_name"), 0, "bundle /opt/Vellomire\nversion 2026.45.0\n");
  auto saved = parse_saved_crash(text);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->app_version, "2026.45.0");
  EXPECT_EQ(saved->bundle, "/opt/Vellomire");
  const std::vector<Module> here = {
      {"/x", 0x1000, 0x40000, "0123456789abcdef0123456789abcdef01234567"}};
  auto report = report_from_saved(*saved, here, fake_describe);
  EXPECT_EQ(report.app_version, "2026.45.0");
  ASSERT_EQ(report.frames.size(), 2u);
  // Frame 0 lies in an object whose saved path is under the bundle folder; frame 1 lies in no
  // object.
  EXPECT_TRUE(report.frames[0].in_app);
  EXPECT_FALSE(report.frames[1].in_app);
  auto reporter = [](std::uintptr_t address) {
    return StackFrame{address, "vellomire::crash::report_fatal(...)", "", 0, ""};
  };
  // A frame described as the crash reporter's own function is not counted as the app's, even
  // inside the bundle.
  EXPECT_FALSE(report_from_saved(*saved, here, reporter).frames[0].in_app);
}

TEST(SavedCrash, KeepsAtMostItsBoundOfFrames) {
  std::string text = "vellomire crash report 1\nsignal 11\nframes\n";
  // Four times the bound of frames; reading must still succeed and keep exactly the bound.
  for (std::size_t i = 0; i < 4 * kMaxSavedFrames; ++i) text += "0x1234\n";
  text += "maps\n";
  auto saved = parse_saved_crash(text);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->addresses.size(), kMaxSavedFrames);
}

}  // namespace
}  // namespace vellomire::crash
