// The transfer module's loader, on stand-in modules: what it hands back from a module that fits,
// and how each kind of module that does not is reported (the message every caller shows).
#include <gtest/gtest.h>

#include <functional>

#include "core/transfer/functions.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::test {
namespace {

namespace fs = std::filesystem;
using transfer::kCannotLoad;
using transfer::open_module;

// The good fixture's decode_base64 puts "decoded " in front of its input, which shows the entry
// really came from that module.
TEST(TransferModuleLoader, AModuleThatFitsHandsOutItsTable) {
  auto table = open_module(VELLOMIRE_FIXTURE_GOOD);
  ASSERT_TRUE(table) << table.error();
  ASSERT_NE((*table)->decode_base64, nullptr);
  EXPECT_EQ((*table)->decode_base64("AAAA").value(), "decoded AAAA");
  // Opened again (a later first use after a failure): the same module, the same table.
  auto again = open_module(VELLOMIRE_FIXTURE_GOOD);
  ASSERT_TRUE(again) << again.error();
  // This compares pointers, so the second open must hand back the very same table object.
  EXPECT_EQ(*again, *table);
}

// One unfit module: make builds or names its path inside a fresh TempDir, and reason is a piece of
// text the error must contain.
struct Unfit {
  const char* name;
  std::function<fs::path(const TempDir&)> make;
  const char* reason;  // what the message must quote of the loader's reason
};

void PrintTo(const Unfit& unfit, std::ostream* os) {
  *os << unfit.name;
}

class TransferModuleLoaderRefuses : public testing::TestWithParam<Unfit> {};

// Each refusal must start with the common kCannotLoad words and contain the loader's reason
// somewhere after them.
TEST_P(TransferModuleLoaderRefuses, WithTheLoadersReasonAfterTheCommonWords) {
  TempDir dir;
  const fs::path path = GetParam().make(dir);
  auto table = open_module(path);
  ASSERT_FALSE(table);
  EXPECT_TRUE(table.error().starts_with(kCannotLoad)) << table.error();
  EXPECT_NE(table.error().find(GetParam().reason), std::string::npos) << table.error();
}

// Missing names a file that is never created. NotAnObject is plain text, so only the path prefix
// of the reason is fixed. Folder passes the directory itself. The last two use the fixture builds
// chosen by the VELLOMIRE_FIXTURE_* defines.
INSTANTIATE_TEST_SUITE_P(
    Modules, TransferModuleLoaderRefuses,
    testing::Values(Unfit{"Missing",
                          [](const TempDir& d) { return d.path() / "libvellomire-transfer.so"; },
                          "libvellomire-transfer.so: cannot open shared object file"},
                    Unfit{"NotAnObject",
                          [](const TempDir& d) {
                            // The file must exist before open_module runs, so it is written inside
                            // make.
                            write_file(d.path() / "libvellomire-transfer.so", "not a module\n");
                            return d.path() / "libvellomire-transfer.so";
                          },
                          "libvellomire-transfer.so: "},
                    Unfit{"Folder", [](const TempDir& d) { return d.path(); }, "Is a directory"},
                    Unfit{"WithoutTheEntry",
                          [](const TempDir&) { return fs::path(VELLOMIRE_FIXTURE_WITHOUT_ENTRY); },
                          " has no vellomire_transfer_functions"},
                    Unfit{"NeedingASymbolNobodyHas",
                          [](const TempDir&) { return fs::path(VELLOMIRE_FIXTURE_MISSING_SYMBOL); },
                          "undefined symbol: vellomire_fixture_symbol_nobody_defines"}),
    [](const testing::TestParamInfo<Unfit>& param_info) {
      // The case name becomes the test name, so it may only contain letters, digits and
      // underscores.
      return std::string(param_info.param.name);
    });

TEST(TransferModuleLoader, QuotesALongReasonBounded) {
  TempDir dir;
  // The path is over 600 bytes of directory names alone, so quoting it whole would push the
  // message past the limit checked below.
  const fs::path path = dir.path() / std::string(200, 'a') / std::string(200, 'b') /
                        std::string(200, 'c') / "libvellomire-transfer.so";
  auto table = open_module(path);
  ASSERT_FALSE(table);
  EXPECT_TRUE(table.error().starts_with(kCannotLoad)) << table.error();
  // Besides staying under the limit, the message must show the "(cut, " marker, which proves the
  // reason was shortened rather than dropped.
  EXPECT_LT(table.error().size(), kCannotLoad.size() + 600) << table.error();
  EXPECT_NE(table.error().find("(cut, "), std::string::npos) << table.error();
}

}  // namespace
}  // namespace vellomire::test
