#include "core/crash/saved_crash.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace vellomire::crash {
namespace {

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
  EXPECT_EQ(
      saved->maps,
      "55d0c0fe0000-55d0c1000000 r-xp 00010000 fe:01 4242 /opt/Vellomire/vellomire-desktop\n");
}

TEST(SavedCrash, WithoutItsMapKeepsItsFrames) {
  std::string cut(kSaved);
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
  EXPECT_EQ(signal_name(64), "signal 64");
}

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
  EXPECT_EQ(maps[1], (Mapping{0x5700, 0x5900, 0x1000, "fe:01", 10, "/opt/app"}));
  EXPECT_EQ(maps[2].path, "/home/u/My Apps/lib x.so (deleted)");
}

TEST(MemoryMap, AnAddressIsFoundAgainInTheSameFileMappedElsewhere) {
  const auto then = parse_maps("5700-5900 r-xp 00001000 fe:01 10 /opt/app\n");
  const auto now = parse_maps(
      "a000-a100 r--p 00000000 fe:01 10 /opt/app\n"
      "a100-a300 r-xp 00001000 fe:01 10 /opt/app\n");
  auto located = locate(0x5742, then, now);
  EXPECT_EQ(located.module, "/opt/app");
  EXPECT_EQ(located.here, std::optional<std::uintptr_t>(0xa142));
}

TEST(MemoryMap, AnotherFileUnderTheSamePathIsNotTheSameCode) {
  // An update replaced the binary: same path, another inode.
  const auto then = parse_maps("5700-5900 r-xp 00001000 fe:01 10 /opt/app\n");
  const auto now = parse_maps("a100-a300 r-xp 00001000 fe:01 99 /opt/app\n");
  auto located = locate(0x5742, then, now);
  EXPECT_EQ(located.module, "/opt/app");
  EXPECT_FALSE(located.here);
}

TEST(MemoryMap, AnAddressOutsideEveryFileIsUnknown) {
  const auto then = parse_maps("5700-5900 r-xp 00001000 fe:01 10 /opt/app\n");
  auto located = locate(0x1234, then, then);
  EXPECT_TRUE(located.module.empty());
  EXPECT_FALSE(located.here);
}

StackFrame fake_describe(std::uintptr_t address) {
  return StackFrame{address, "named_" + std::to_string(address), "f.cpp", 3, "ignored"};
}

TEST(SavedCrash, BecomesAReportNamingTheFramesThisProcessShares) {
  auto saved = parse_saved_crash(kSaved);
  ASSERT_TRUE(saved);
  const std::string now = "1000-21000 r-xp 00010000 fe:01 4242 /opt/Vellomire/vellomire-desktop\n";
  auto report = report_from_saved(*saved, now, fake_describe);
  EXPECT_EQ(report.message, "SIGSEGV");
  EXPECT_EQ(report.type, "SIGSEGV");
  EXPECT_EQ(report.mechanism, "signalhandler");
  EXPECT_EQ(report.signal, 11);
  EXPECT_EQ(report.timestamp, 1767225600);
  EXPECT_EQ(report.release, "vellomire-desktop@0.1.0");
  EXPECT_EQ(report.environment, "desktop");
  EXPECT_EQ(report.system.os_name, "Debian GNU/Linux");
  ASSERT_EQ(report.frames.size(), 2u);
  // 0x55d0c0ffee10 lies 0x1ee10 into a mapping that starts at the same file offset as the one
  // here at 0x1000.
  EXPECT_EQ(report.frames[0], (StackFrame{0x55d0c0ffee10, "named_" + std::to_string(0x1fe10),
                                          "f.cpp", 3, "/opt/Vellomire/vellomire-desktop"}));
  EXPECT_EQ(report.frames[1], (StackFrame{0x7f0000001234, "", "", 0, ""}));
}

}  // namespace
}  // namespace vellomire::crash
