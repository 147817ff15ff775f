// Every file the app reads that another program may have written, with something hostile in
// its place: a FIFO (opening it for reading would wait for a writer forever), a link to
// /dev/zero (a read never ends), a huge file and a folder. Each reader must return at once,
// without taking memory in proportion to what lies there, and act as it does for a file that
// is missing or broken.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/updates/flow/probation.hpp"
#include "core/updates/flow/release_updater.hpp"
#include "core/updates/install/bundle_identity.hpp"
#include "platform/launcher_entry_xdg.hpp"
#include "platform/login_items_xdg.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIdentifier = "dev.vellomire.desktop";

enum class Hostile { Fifo, LinkToDevZero, HugeFile, Folder };

std::string name_of(Hostile kind) {
  switch (kind) {
    case Hostile::Fifo:
      return "Fifo";
    case Hostile::LinkToDevZero:
      return "LinkToDevZero";
    case Hostile::HugeFile:
      return "HugeFile";
    case Hostile::Folder:
      return "Folder";
  }
  return "?";
}

void put_in_place(Hostile kind, const fs::path& path) {
  fs::create_directories(path.parent_path());
  switch (kind) {
    case Hostile::Fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
      break;
    case Hostile::LinkToDevZero:
      fs::create_symlink("/dev/zero", path);
      break;
    case Hostile::HugeFile: {
      // Sparse: it costs the disk nothing, a reader that trusts it a great deal.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, off_t{4} << 30), 0);
      ::close(fd);
      break;
    }
    case Hostile::Folder:
      fs::create_directories(path / "inside");
      break;
  }
}

long peak_resident_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Where the app keeps its files in this test: a home, a bundle and a state folder of its own.
struct Places {
  TempDir root;
  fs::path home = root.path() / "home";
  fs::path bundle = root.path() / "apps" / "Vellomire";
  fs::path state = home / ".local/state" / kIdentifier;

  [[nodiscard]] platform::UserEnvironment env() const {
    return {home.string(), std::nullopt, std::nullopt, std::nullopt};
  }
  [[nodiscard]] fs::path executable() const { return bundle / "vellomire-desktop"; }
};

struct OutsideFile {
  std::string name;
  std::function<fs::path(const Places&)> path;
  // Reads the file as the app does and checks that it was taken for missing or broken.
  std::function<void(const Places&, Hostile)> read_and_check;
};

const std::vector<OutsideFile>& outside_files() {
  static const std::vector<OutsideFile> files = {
      {"AutostartEntry",
       [](const Places& at) {
         return at.home / ".config/autostart" / (std::string(kIdentifier) + ".desktop");
       },
       [](const Places& at, Hostile) {
         platform::xdg::AutostartEntry entry(at.env(), kIdentifier, at.executable());
         // Nothing the session could start from: "Start on Boot" shows unchecked.
         EXPECT_EQ(entry.is_enabled(), false);
         // Following the bundle gives up on it as on a broken entry, and leaves it alone.
         auto refreshed =
             platform::xdg::refresh_desktop_entries(at.env(), kIdentifier, at.executable());
         if (refreshed) {
           EXPECT_FALSE(refreshed->autostart);
         }
       }},
      {"LauncherEntry",
       [](const Places& at) { return *platform::xdg::launcher_entry_path(at.env(), kIdentifier); },
       [](const Places& at, Hostile kind) {
         const auto path = *platform::xdg::launcher_entry_path(at.env(), kIdentifier);
         auto refreshed =
             platform::xdg::refresh_desktop_entries(at.env(), kIdentifier, at.executable());
         if (kind == Hostile::Folder) {
           // Not replaced: renaming a file over a folder fails, and says so.
           ASSERT_FALSE(refreshed);
           EXPECT_NE(refreshed.error().find(path.string()), std::string::npos);
           return;
         }
         // Replaced by our entry, like a missing one.
         ASSERT_TRUE(refreshed) << refreshed.error();
         EXPECT_TRUE(refreshed->launcher);
         struct stat st {};
         ASSERT_EQ(::lstat(path.c_str(), &st), 0);
         EXPECT_TRUE(S_ISREG(st.st_mode));
         EXPECT_LT(st.st_size, 4096);
       }},
      {"IdentityFile",
       [](const Places& at) { return at.bundle / std::string(bundle::kIdentityFileName); },
       [](const Places& at, Hostile) {
         auto identity = bundle::read_bundle_identity(at.bundle);
         ASSERT_FALSE(identity);
         EXPECT_NE(identity.error().find("cannot read"), std::string::npos) << identity.error();
       }},
      {"ProbationRecord",
       [](const Places& at) { return at.state / std::string(updates::kProbationFile); },
       [](const Places& at, Hostile) {
         fs::create_directories(at.bundle);
         // No probation to end: nothing in its place reads as a record.
         EXPECT_EQ(updates::settle_after_start(at.bundle, at.state), std::nullopt);
       }},
      {"FailedVersionRecord",
       [](const Places& at) { return at.state / std::string(updates::kFailedVersionFile); },
       [](const Places& at, Hostile) {
         // No version is held back.
         EXPECT_EQ(updates::remembered_failed_version(at.state), std::nullopt);
       }},
  };
  return files;
}

using Row = std::tuple<std::size_t, Hostile>;

class OutsideFiles : public testing::TestWithParam<Row> {};

TEST_P(OutsideFiles, AreReadWithoutWaitingOrGrowingAndTakenForBroken) {
  const auto& [index, kind] = GetParam();
  const OutsideFile& file = outside_files()[index];
  Places at;
  put_in_place(kind, file.path(at));
  if (HasFatalFailure()) return;

  const long before = peak_resident_kib();
  file.read_and_check(at, kind);
  // Reading any of them whole would take gigabytes (or never end); a bounded reader takes
  // what one small file needs.
  EXPECT_LT(peak_resident_kib() - before, 64 * 1024);
}

INSTANTIATE_TEST_SUITE_P(EveryFileAndKind, OutsideFiles,
                         testing::Combine(testing::Range<std::size_t>(0, 5),
                                          testing::Values(Hostile::Fifo, Hostile::LinkToDevZero,
                                                          Hostile::HugeFile, Hostile::Folder)),
                         [](const testing::TestParamInfo<Row>& row) {
                           return outside_files()[std::get<0>(row.param)].name + "_" +
                                  name_of(std::get<1>(row.param));
                         });

}  // namespace
}  // namespace vellomire::test
