#pragma once
#include <filesystem>
#include <stop_token>
#include <string>
#include <system_error>

#include "core/result.hpp"
#include "core/updates/install/archive_extract.hpp"
#include "core/updates/install/private_folder.hpp"

namespace vellomire::updates {

// The installed bundle, from the running executable's path: two levels above the executable's
// folder when that folder's path contains "Contents/MacOS", else the folder itself.
Result<std::filesystem::path> bundle_path_for_executable(const std::filesystem::path& executable);

// The steps of an installation that differ per operating system.
class BundleOps {
 public:
  virtual ~BundleOps() = default;
  // Swaps the two entries in one step, so that each path always names a complete folder.
  // Fails with the system's error; one of std::errc::not_supported, function_not_supported or
  // invalid_argument means the system or the filesystem cannot swap.
  virtual std::error_code exchange(const std::filesystem::path& a,
                                   const std::filesystem::path& b) = 0;
  // A plain rename.
  virtual std::error_code rename(const std::filesystem::path& from,
                                 const std::filesystem::path& to) = 0;
  // With the administrator's consent, asked once (the system asks the user), in one privileged
  // step: moves the bundle to `aside`, then `replacement` to the bundle's path, and puts the
  // bundle back when that fails. With `root_owned`, the new bundle belongs to root before it
  // takes the bundle's place. Fails when it did not run to the end or was cancelled.
  virtual Result<> privileged_replace(const std::filesystem::path& bundle,
                                      const std::filesystem::path& replacement,
                                      const std::filesystem::path& aside, bool root_owned) = 0;
  // Tells the system that the bundle changed; the outcome does not matter.
  virtual void touch(const std::filesystem::path& bundle) = 0;
};

// The private folders of an installation beside the bundle start with this: the bundle's own
// name, so that two bundles side by side never take each other's.
std::string staging_prefix(const std::filesystem::path& bundle);

// The file every staging folder holds from its first moment: a folder with the prefix but
// without it is not ours (the user may name a folder of theirs that way) and is never removed.
inline constexpr std::string_view kStagingMarker = ".vellomire-update";
inline constexpr std::string_view kStagingMarkerText =
    "A Vellomire update, removed once it is over\n";

// Whether `folder` carries the marker of a staging folder as this user wrote it.
bool has_staging_marker(const std::filesystem::path& folder);

// One update on its way in: a private folder beside the bundle (one filesystem, so the swap is
// a rename) holding the download and the unpacked bundle; after the swap it holds the bundle
// that was replaced. Where the bundle's folder is not writable, in the system's temporary
// folder, for the administrator's move. Removed with all it holds when it goes, unless kept.
class Staging {
 public:
  static Result<Staging> create(const std::filesystem::path& bundle);

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_.path(); }
  [[nodiscard]] std::filesystem::path archive() const { return folder() / "update.tar.gz"; }
  // The unpacked new bundle before the swap.
  [[nodiscard]] std::filesystem::path incoming() const { return folder() / "bundle"; }
  [[nodiscard]] bool beside_bundle() const { return beside_bundle_; }
  // Leaves the folder in place: it holds the previous bundle, or the only copy of the app.
  // The object no longer names it afterwards.
  void keep() { folder_.keep(); }

 private:
  Staging(PrivateFolder folder, bool beside) : folder_(std::move(folder)), beside_bundle_(beside) {}
  PrivateFolder folder_;
  bool beside_bundle_ = true;
};

// Unpacks the verified archive into `incoming`, a new folder (mode 0755) whose parent exists,
// once the archive's listed sizes have shown that its filesystem has room for them. Returns
// what was unpacked. Gives up between entries once `stop` is requested.
Result<ArchiveContents> unpack_into(const std::filesystem::path& verified_archive,
                                    const std::filesystem::path& incoming,
                                    std::stop_token stop = {});
// The same into the staging folder's incoming bundle.
Result<ArchiveContents> unpack_staged(Staging& staging,
                                      const std::filesystem::path& verified_archive);

// Puts the staged bundle in the installed one's place once it still holds `unpacked` as the
// archive listed it (nothing is swapped otherwise). Returns where the replaced bundle now
// lies, inside the staging folder. When anything fails the installed bundle is complete and in
// place, and the new one is never removed while it is the only copy of the app.
Result<std::filesystem::path> swap_staged(const std::filesystem::path& bundle, Staging& staging,
                                          const ArchiveContents& unpacked, BundleOps& ops);

// Both in one go, the replaced bundle removed at the end. The archive must already have passed
// verification. The installed bundle stays complete and in place when anything fails.
Result<> install_bundle_from_archive(const std::filesystem::path& bundle,
                                     const std::filesystem::path& verified_archive, BundleOps& ops);

}  // namespace vellomire::updates
