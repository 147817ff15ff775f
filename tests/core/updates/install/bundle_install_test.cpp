/*
 * Tests installing a new app bundle from a tar.gz archive over an existing one. It covers finding
 * the bundle folder from the executable's path, unpacking into a staging folder beside the bundle,
 * swapping that in through a BundleOps object, and cleaning up. ScriptedOps does the real file
 * moves but lets a test make the exchange, a given rename or the privileged replace fail, and it
 * records every call in order. Each test then checks the installed file, the calls made and what
 * is left beside the bundle. Staging, unpack_staged and swap_staged are also driven one step at a
 * time.
 */
#include "core/updates/install/bundle_install.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "core/updates/archive_builder.hpp"
#include "support/recording_log.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::updates {
namespace {

namespace fs = std::filesystem;
using test::file;
using test::folder;

// An executable path and the bundle folder expected from it, or none when the lookup must fail.
struct Bundle {
  const char* executable;
  std::optional<const char*> bundle;  // none: no bundle can be found
};
class BundlePath : public testing::TestWithParam<Bundle> {};
// Every failure gives the same fixed message.
TEST_P(BundlePath, FromTheExecutablesPath) {
  auto bundle = bundle_path_for_executable(GetParam().executable);
  if (GetParam().bundle) {
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_EQ(bundle->string(), *GetParam().bundle);
  } else {
    ASSERT_FALSE(bundle);
    EXPECT_EQ(bundle.error(), "Failed to determine updater package extract path.");
  }
}
// An executable directly under Contents/MacOS gives the folder above Contents. Any other absolute
// path gives its parent, so ".../Contents/MacOS/sub/app" gives ".../Contents" and
// "/vellomire-desktop" gives "/". Relative and empty paths fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, BundlePath,
    testing::Values(Bundle{"/Applications/Vellomire.app/Contents/MacOS/vellomire-desktop",
                           "/Applications/Vellomire.app"},
                    Bundle{"/opt/vellomire/vellomire-desktop", "/opt/vellomire"},
                    Bundle{"/home/u/Contents/MacOS/sub/app", "/home/u/Contents"},
                    Bundle{"/vellomire-desktop", "/"}, Bundle{"vellomire-desktop", std::nullopt},
                    Bundle{"Contents/MacOS/app", std::nullopt}, Bundle{"", std::nullopt}));

// The real file operations, with the exchange, the renames and the administrator's move
// replaceable per test; every call recorded.
class ScriptedOps : public BundleOps {
 public:
  std::optional<std::error_code> exchange_result;  // none: really swap
  std::map<int, std::error_code> rename_failures;  // by call number, from 1
  std::optional<bool> privileged_succeeds;         // none: never expected
  bool privileged_moves = true;                    // false: only records
  std::vector<std::string> calls;

  // Without a scripted result, the two paths are swapped by three renames through a ".spare" name
  // beside `a`.
  std::error_code exchange(const fs::path& a, const fs::path& b) override {
    calls.push_back("exchange");
    if (exchange_result) return *exchange_result;
    const auto spare = a.string() + ".spare";
    fs::rename(a, spare);
    fs::rename(b, a);
    fs::rename(spare, b);
    return {};
  }
  std::error_code rename(const fs::path& from, const fs::path& to) override {
    calls.push_back("rename");
    // The count includes failed calls, so key 1 in rename_failures is the first rename the install
    // makes.
    ++renames_;
    // A scripted failure returns its error without moving anything.
    if (rename_failures.contains(renames_)) return rename_failures[renames_];
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  }
  // Records its arguments and runs the on_privileged hook first. It then fails with "cancelled"
  // unless privileged_succeeds is set to true; leaving it unset fails too.
  Result<> privileged_replace(const fs::path& bundle, const fs::path& replacement,
                              const fs::path& aside, bool root_owned) override {
    calls.push_back("privileged");
    privileged_args = {bundle, replacement};
    privileged_aside = aside;
    privileged_root_owned = root_owned;
    if (on_privileged) on_privileged();
    if (!privileged_succeeds.value_or(false)) return fail("cancelled");
    // Records whether the unpacked app was still in place when the administrator step ran.
    privileged_replacement_existed = fs::exists(replacement / "Contents/MacOS/app");
    // With privileged_moves false, it reports success without touching files, for folders the test
    // process cannot write.
    if (!privileged_moves) return {};
    // The bundle goes aside first so that its place is free for the replacement.
    fs::rename(bundle, aside);
    fs::rename(replacement, bundle);
    return {};
  }
  // Only recorded; no timestamps change.
  void touch(const fs::path& bundle) override { calls.push_back("touch " + bundle.string()); }

  std::pair<fs::path, fs::path> privileged_args;
  fs::path privileged_aside;
  bool privileged_root_owned = true;
  std::function<void()> on_privileged;  // what a broken privileged step does before failing
  bool privileged_replacement_existed = false;

 private:
  int renames_ = 0;
};

class BundleInstall : public testing::Test {
 protected:
  // The old bundle holds Contents/MacOS/app with "old". The archive's single top folder has
  // another name than the bundle and holds the same file with "new", so the installer must place
  // that folder's content under the bundle's own name.
  void SetUp() override {
    fs::create_directories(bundle_ / "Contents/MacOS");
    test::write_file(bundle_ / "Contents/MacOS/app", "old");
    test::write_tar_gz(archive_,
                       {folder("Release 2026.46.0.app"), folder("Release 2026.46.0.app/Contents"),
                        file("Release 2026.46.0.app/Contents/MacOS/app", "new", 0755)});
  }
  // What the bundle's folder holds besides the bundle: leftovers of an installation.
  std::vector<std::string> leftovers() const {
    // Anything in the Applications folder besides the bundle; an empty list means no staging
    // folder was left.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(apps_))
      if (entry.path() != bundle_) names.push_back(entry.path().filename().string());
    return names;
  }
  std::string installed() const { return test::read_file(bundle_ / "Contents/MacOS/app"); }

  // Members are initialized in declaration order, so dir_ must come before the paths built from
  // it.
  test::TempDir dir_;
  fs::path apps_ = dir_ / "Applications";
  fs::path bundle_ = apps_ / "Vellomire.app";
  fs::path archive_ = dir_ / "update.tar.gz";
  ScriptedOps ops_;
};

// With a working exchange, the only calls are the exchange and a touch of the bundle. The old
// bundle, swapped into staging, goes away with the staging folder.
TEST_F(BundleInstall, SwapsInTheNewBundleAndCleansUp) {
  auto result = install_bundle_from_archive(bundle_, archive_, ops_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(installed(), "new");
  EXPECT_EQ(ops_.calls, (std::vector<std::string>{"exchange", "touch " + bundle_.string()}));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(BundleInstall, MovesAsideAndBackInWhereNoSwapIsOffered) {
  // Each of these errors means no atomic swap is offered. The install then makes two renames: the
  // old bundle aside, then the new one into place. ops_ and the app file are reset each round
  // because the round before installed "new".
  for (const auto unsupported :
       {std::errc::not_supported, std::errc::invalid_argument, std::errc::function_not_supported}) {
    SCOPED_TRACE(std::make_error_code(unsupported).message());
    ops_ = ScriptedOps{};
    ops_.exchange_result = std::make_error_code(unsupported);
    test::write_file(bundle_ / "Contents/MacOS/app", "old");
    auto result = install_bundle_from_archive(bundle_, archive_, ops_);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(installed(), "new");
    EXPECT_EQ(ops_.calls, (std::vector<std::string>{"exchange", "rename", "rename",
                                                    "touch " + bundle_.string()}));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(BundleInstall, PutsTheInstalledBundleBackWhenTheNewOneCannotTakeItsPlace) {
  ops_.exchange_result = std::make_error_code(std::errc::not_supported);
  // The second rename, the new bundle into place, fails, so a third rename moves the old bundle
  // back. The error carries the system's message with errno 5, and the staging folder is still
  // removed.
  ops_.rename_failures[2] = std::make_error_code(std::errc::io_error);
  auto result = install_bundle_from_archive(bundle_, archive_, ops_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Failed to move the new app into place: Input/output error (os error 5)");
  EXPECT_EQ(installed(), "old");
  EXPECT_EQ(ops_.calls, (std::vector<std::string>{"exchange", "rename", "rename", "rename"}));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(BundleInstall, KeepsTheInstalledBundleWhenEvenTheWayBackFails) {
  ops_.exchange_result = std::make_error_code(std::errc::not_supported);
  // Both the move into place and the move back fail, so the old app remains only at the staging
  // folder's "current_app".
  ops_.rename_failures[2] = std::make_error_code(std::errc::io_error);
  ops_.rename_failures[3] = std::make_error_code(std::errc::io_error);
  auto result = install_bundle_from_archive(bundle_, archive_, ops_);
  ASSERT_FALSE(result);
  // The folder that holds the only copy of the app stays, and the message says where.
  const auto kept = leftovers();
  ASSERT_EQ(kept.size(), 1U);
  // The kept folder is the single leftover, and its "current_app" is the path the message must
  // name.
  const auto aside = apps_ / kept[0] / "current_app";
  EXPECT_EQ(test::read_file(aside / "Contents/MacOS/app"), "old");
  EXPECT_NE(result.error().find("remains at " + aside.string()), std::string::npos)
      << result.error();
}

TEST_F(BundleInstall, AsksForAdministratorRightsWhereTheBundleCannotBeMoved) {
  // A refused exchange (permission_denied) and a refused first rename (operation_not_permitted)
  // both lead to the privileged replace, which here succeeds and moves for real.
  for (const bool in_exchange : {true, false}) {
    SCOPED_TRACE(in_exchange ? "exchange refused" : "move aside refused");
    ops_ = ScriptedOps{};
    test::write_file(bundle_ / "Contents/MacOS/app", "old");
    ops_.privileged_succeeds = true;
    if (in_exchange) {
      ops_.exchange_result = std::make_error_code(std::errc::permission_denied);
    } else {
      ops_.exchange_result = std::make_error_code(std::errc::not_supported);
      ops_.rename_failures[1] = std::make_error_code(std::errc::operation_not_permitted);
    }
    auto result = install_bundle_from_archive(bundle_, archive_, ops_);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(installed(), "new");
    EXPECT_EQ(ops_.calls.back(), "touch " + bundle_.string());
    EXPECT_EQ(ops_.privileged_args.first, bundle_);
    // One step that also puts the bundle back: it moves it aside into the staging folder.
    EXPECT_EQ(ops_.privileged_aside.parent_path(), ops_.privileged_args.second.parent_path());
    EXPECT_FALSE(ops_.privileged_root_owned);  // the folder is the user's
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(BundleInstall, ExtractsIntoTheTemporaryFolderWhereTheBundlesFolderIsNotWritable) {
  // Root ignores the mode bits, so the read-only folder below would not stop the staging folder
  // from being made.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  // With the Applications folder read-only, no staging folder can be made beside the bundle, so
  // the archive is unpacked under the system temporary directory instead.
  fs::permissions(apps_, fs::perms::owner_read | fs::perms::owner_exec);
  ops_.privileged_succeeds = true;
  ops_.privileged_moves = false;
  auto result = install_bundle_from_archive(bundle_, archive_, ops_);
  // Write access is restored before any assertion, since a failed ASSERT returns at once and
  // TempDir could not otherwise remove the folder.
  fs::permissions(apps_, fs::perms::owner_all);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(ops_.calls, (std::vector<std::string>{"privileged", "touch " + bundle_.string()}));
  // The replacement lies one folder below the temporary directory. It still existed when the
  // privileged step ran, and its folder is gone afterwards.
  EXPECT_EQ(ops_.privileged_args.second.parent_path().parent_path(), fs::temp_directory_path());
  EXPECT_TRUE(ops_.privileged_replacement_existed);
  EXPECT_FALSE(fs::exists(ops_.privileged_args.second.parent_path()));
}

// Staged first, swapped later: the replaced bundle stays in the staging folder beside the
// bundle until its owner lets it go.
TEST_F(BundleInstall, KeepsTheReplacedBundleInTheStagingFolder) {
  // The staging folder is named from the bundle with a leading dot and an ".update-" suffix, and
  // it carries the marker.
  auto staging = Staging::create(bundle_);
  ASSERT_TRUE(staging) << staging.error();
  EXPECT_TRUE(staging->folder().filename().string().starts_with(".Vellomire.app.update-"));
  EXPECT_TRUE(has_staging_marker(staging->folder()));
  auto unpacked = unpack_staged(*staging, archive_);
  ASSERT_TRUE(unpacked) << unpacked.error();
  EXPECT_EQ(installed(), "old");
  // swap_staged returns where the replaced bundle now lies, inside the staging folder.
  auto previous = swap_staged(bundle_, *staging, *unpacked, ops_);
  ASSERT_TRUE(previous) << previous.error();
  EXPECT_EQ(installed(), "new");
  EXPECT_EQ(test::read_file(*previous / "Contents/MacOS/app"), "old");
  const auto folder = staging->folder();
  // After keep(), dropping the Staging by assigning an error leaves its folder on disk; the old
  // bundle is still there, so the test removes the folder itself.
  staging->keep();
  staging = fail("gone");
  EXPECT_TRUE(fs::exists(*previous / "Contents/MacOS/app"));
  fs::remove_all(folder);
}

// The privileged step could not even put the bundle back: the staging folder holds the only
// copies of the app and is not removed.
TEST_F(BundleInstall, NeverRemovesTheOnlyCopyOfTheApp) {
  ops_.exchange_result = std::make_error_code(std::errc::permission_denied);
  ops_.privileged_succeeds = false;
  // The hook moves the bundle aside and the step then fails, as a privileged step would that moved
  // the app away but did not finish. Staging then holds the new app under "bundle" and the old
  // under "current_app", and it is kept.
  ops_.on_privileged = [&] { fs::rename(bundle_, ops_.privileged_aside); };
  auto result = install_bundle_from_archive(bundle_, archive_, ops_);
  ASSERT_FALSE(result);
  const auto kept = leftovers();
  ASSERT_EQ(kept.size(), 1U);
  EXPECT_EQ(test::read_file(apps_ / kept[0] / "bundle/Contents/MacOS/app"), "new");
  EXPECT_EQ(test::read_file(apps_ / kept[0] / "current_app/Contents/MacOS/app"), "old");
  EXPECT_NE(result.error().find("the app remains in " + (apps_ / kept[0]).string()),
            std::string::npos)
      << result.error();
}

TEST_F(BundleInstall, ReportsACancelledAdministratorMove) {
  // Captures log records from Debug up, to check the single record a cancelled administrator move
  // leaves under "updater".
  test::RecordingLog log(log::Level::Debug);
  ops_.exchange_result = std::make_error_code(std::errc::permission_denied);
  ops_.privileged_succeeds = false;
  auto result = install_bundle_from_archive(bundle_, archive_, ops_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to move the new app into place: cancelled");
  EXPECT_EQ(installed(), "old");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(log.records("updater"),
            (std::vector<test::LogRecord>{
                {log::Level::Debug, "updater", "app installation needs admin privileges"}}));
}

TEST_F(BundleInstall, LeavesTheInstalledBundleAloneWhenTheArchiveIsRefused) {
  // Refused archives: an entry path that climbs out through "..", a FIFO entry, and a symlink that
  // points outside the top folder.
  const std::vector<test::TarEntry> refused[] = {
      {folder("top"), file("top/../../escaped", "x")},
      {folder("top"), test::TarEntry{"top/pipe", S_IFIFO, 0644, {}, {}, {}}},
      {folder("top"), file("top/ok", "x"), test::symlink("top/out", "../../..")},
  };
  for (const auto& entries : refused) {
    test::write_tar_gz(archive_, entries);
    auto result = install_bundle_from_archive(bundle_, archive_, ops_);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Refusing to extract the update")) << result.error();
  }
  // ops_.calls accumulates over all four attempts, so its being empty shows none of them reached a
  // file operation. The absence of "escaped" shows the ".." entry was never written.
  test::write_file(archive_, "not an archive");
  EXPECT_FALSE(install_bundle_from_archive(bundle_, archive_, ops_));
  EXPECT_EQ(installed(), "old");
  EXPECT_TRUE(ops_.calls.empty());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dir_ / "escaped"));
}

TEST_F(BundleInstall, ReportsOtherFailuresOfTheSwapWithTheSystemsMessage) {
  // An error that neither asks for administrator rights nor means "unsupported" is reported with
  // the system's message and code 28, and the old bundle stays.
  ops_.exchange_result = std::make_error_code(std::errc::no_space_on_device);
  auto result = install_bundle_from_archive(bundle_, archive_, ops_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Failed to move the new app into place: No space left on device (os error 28)");
  EXPECT_EQ(installed(), "old");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A staged file that changed while it waited (cut short, gone) never takes the installed
// bundle's place: nothing is swapped and the staging folder goes.
TEST_F(BundleInstall, DoesNotSwapInAStagedBundleThatNoLongerHoldsWhatWasUnpacked) {
  auto staging = Staging::create(bundle_);
  ASSERT_TRUE(staging) << staging.error();
  auto unpacked = unpack_staged(*staging, archive_);
  ASSERT_TRUE(unpacked) << unpacked.error();
  // Cuts the staged app from its 3 bytes ("new") to 1. swap_staged compares the sizes with what
  // the archive listed and refuses before any BundleOps call.
  fs::resize_file(staging->incoming() / "Contents/MacOS/app", 1);
  auto swapped = swap_staged(bundle_, *staging, *unpacked, ops_);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error(),
            "The unpacked update's \"Contents/MacOS/app\" has 1 bytes where the archive lists 3");
  EXPECT_TRUE(ops_.calls.empty());
  EXPECT_EQ(installed(), "old");
  // Dropping the Staging without keep() removes its folder, so nothing is left over.
  staging = fail("gone");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Only a folder that carries the marker as this user wrote it counts as an installation's.
TEST_F(BundleInstall, TellsItsStagingFoldersByTheirMarker) {
  const auto folder = apps_ / ".Vellomire.app.update-mine";
  fs::create_directories(folder);
  // Only a marker file with exactly kStagingMarkerText counts: a missing marker and other text are
  // both refused.
  EXPECT_FALSE(has_staging_marker(folder));
  test::write_file(folder / std::string(kStagingMarker), "something else\n");
  EXPECT_FALSE(has_staging_marker(folder));
  test::write_file(folder / std::string(kStagingMarker), std::string(kStagingMarkerText));
  EXPECT_TRUE(has_staging_marker(folder));
  fs::remove(folder / std::string(kStagingMarker));
  // A symlink is refused even when its target holds the right text.
  fs::create_symlink(dir_ / "elsewhere", folder / std::string(kStagingMarker));
  test::write_file(dir_ / "elsewhere", std::string(kStagingMarkerText));
  EXPECT_FALSE(has_staging_marker(folder));
}

}  // namespace
}  // namespace vellomire::updates
