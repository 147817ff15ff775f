/*
 * Tests how the system description is built from the kernel's name, release and machine plus an
 * optional os-release text. NAME gives the OS name and VERSION_ID its version. Without a NAME, the
 * kernel's name and release stand in for both.
 */
#include "core/crash/system_info.hpp"

#include <gtest/gtest.h>

namespace vellomire::crash {
namespace {

// Kernel name, release and machine; they stand in when os-release gives no NAME.
const KernelInfo kLinux{"Linux", "6.1.0-18-amd64", "x86_64"};

struct OsCase {
  const char* name;
  // nullopt stands for a missing os-release file, as opposed to an empty one.
  std::optional<std::string_view> os_release;
  std::string os_name;
  std::string os_version;
};

class OsFromRelease : public testing::TestWithParam<OsCase> {};

TEST_P(OsFromRelease, NamesTheSystem) {
  auto info = system_info_from(kLinux, GetParam().os_release);
  EXPECT_EQ(info.os_name, GetParam().os_name);
  EXPECT_EQ(info.os_version, GetParam().os_version);
  EXPECT_EQ(info.kernel_version, "6.1.0-18-amd64");
  EXPECT_EQ(info.arch, "x86_64");
}

using namespace std::string_view_literals;

// Cases: double, no or single quotes are removed, backslash escapes are undone, and keys match
// only whole, so NAMESPACE and VERSION_ID_LIKE are ignored. With no NAME, VERSION_ID=3 is ignored
// too and the kernel release becomes the version. Tab and ESC each become a space.
INSTANTIATE_TEST_SUITE_P(
    Files, OsFromRelease,
    testing::Values(
        OsCase{"Debian",
               "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
               "VERSION_ID=\"12\"\nID=debian\n"sv,
               "Debian GNU/Linux", "12"},
        OsCase{"Unquoted", "NAME=Fedora\nVERSION_ID=40\n"sv, "Fedora", "40"},
        OsCase{"SingleQuotes", "NAME='Arch Linux'\n"sv, "Arch Linux", ""},
        OsCase{"Escapes", "NAME=\"Say \\\"hi\\\"\"\nVERSION_ID=\"1\""sv, "Say \"hi\"", "1"},
        OsCase{"PrefixOfAnotherKeyIsNotTheKey", "NAMESPACE=x\nNAME=Real\nVERSION_ID_LIKE=9\n"sv,
               "Real", ""},
        OsCase{"NoNameKeepsTheKernel", "ID=thing\nVERSION_ID=3\n"sv, "Linux", "6.1.0-18-amd64"},
        OsCase{"NoFile", std::nullopt, "Linux", "6.1.0-18-amd64"},
        OsCase{"ControlCharactersBecomeSpaces", "NAME=\"a\tb\x1b[31m\"\n"sv, "a b [31m", ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(OsFromRelease, LongValuesAreCut) {
  const std::string text = "NAME=" + std::string(5000, 'x') + "\n";
  // A 5000-character NAME is cut to 200 characters.
  EXPECT_EQ(system_info_from(kLinux, text).os_name.size(), 200u);
}

TEST(SystemInfo, ThisMachineHasAKernelAndAnArchitecture) {
  // Reads the machine running the test, so only non-empty fields are checked.
  auto info = read_system_info();
  EXPECT_FALSE(info.os_name.empty());
  EXPECT_FALSE(info.kernel_version.empty());
  EXPECT_FALSE(info.arch.empty());
}

}  // namespace
}  // namespace vellomire::crash
