#pragma once
#include <filesystem>
#include <system_error>

#include "core/result.hpp"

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
  // With the administrator's consent (the system asks the user): removes whatever is at `bundle`,
  // then moves `replacement` to `bundle`. Fails when it did not run to the end or was cancelled.
  virtual Result<> privileged_replace(const std::filesystem::path& bundle,
                                      const std::filesystem::path& replacement) = 0;
  // Tells the system that the bundle changed; the outcome does not matter.
  virtual void touch(const std::filesystem::path& bundle) = 0;
};

// Replaces the bundle at `bundle` with the contents of the archive's top-level folder. The
// archive must already have passed verification. The installed bundle stays complete and in
// place when anything fails.
Result<> install_bundle_from_archive(const std::filesystem::path& bundle,
                                     const std::filesystem::path& verified_archive, BundleOps& ops);

}  // namespace vellomire::updates
