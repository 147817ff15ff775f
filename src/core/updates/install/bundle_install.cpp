#include "core/updates/install/bundle_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "core/logging/log.hpp"
#include "core/os_error.hpp"
#include "core/unique_fd.hpp"
#include "core/updates/install/archive_extract.hpp"
#include "core/write_all.hpp"

namespace vellomire::updates {
namespace {

namespace fs = std::filesystem;

// Where the installed bundle waits when it is moved aside rather than exchanged.
constexpr std::string_view kAsideName = "current_app";

bool is_permission(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}
bool is_unsupported(const std::error_code& ec) {
  return ec == std::errc::not_supported || ec == std::errc::function_not_supported ||
         ec == std::errc::invalid_argument || ec == std::errc::operation_not_supported;
}

bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// A bundle in a folder that belongs to root is the administrator's: the new one belongs to root
// as well, so that no user can change what everyone runs.
bool in_administrators_folder(const fs::path& bundle) {
  struct stat st {};
  if (::stat(bundle.parent_path().c_str(), &st) != 0) return false;
  return st.st_uid == 0 && ::geteuid() != 0;
}

Result<fs::path> replace_with_privileges(const fs::path& bundle, Staging& staging, BundleOps& ops) {
  log::debug(log::kUpdater, "app installation needs admin privileges");
  const auto aside = staging.folder() / kAsideName;
  auto replaced =
      ops.privileged_replace(bundle, staging.incoming(), aside, in_administrators_folder(bundle));
  if (replaced) return aside;
  // The privileged step puts the bundle back when it cannot finish; should even that have
  // failed, the staging folder holds the only copies of the app and stays.
  if (!exists_at(bundle)) {
    const auto folder = staging.folder();
    staging.keep();
    return fail("Failed to move the new app into place: " + replaced.error() +
                "; the app remains in " + folder.string());
  }
  return fail("Failed to move the new app into place: " + replaced.error());
}

// Without an atomic swap: the installed bundle moves aside, the new one takes its place, and
// when that fails the installed one goes back.
Result<fs::path> replace_by_renames(const fs::path& bundle, Staging& staging, BundleOps& ops) {
  const auto aside = staging.folder() / kAsideName;
  if (const auto ec = ops.rename(bundle, aside); ec) {
    if (is_permission(ec)) return replace_with_privileges(bundle, staging, ops);
    return fail("Failed to move " + bundle.string() + " aside: " + os_error_text(ec));
  }
  const auto moved = ops.rename(staging.incoming(), bundle);
  if (!moved) return aside;
  if (const auto back = ops.rename(aside, bundle); back) {
    staging.keep();
    return fail("Failed to move the new app into place: " + os_error_text(moved) +
                "; the installed app could not be put back either (" + os_error_text(back) +
                ") and remains at " + aside.string());
  }
  return fail("Failed to move the new app into place: " + os_error_text(moved));
}

}  // namespace

Result<fs::path> bundle_path_for_executable(const fs::path& executable) {
  const auto folder = executable.parent_path();
  const auto failure = [] { return fail("Failed to determine updater package extract path."); };
  if (folder.empty()) return failure();
  if (folder.string().find("Contents/MacOS") == std::string::npos) return folder;
  auto bundle = folder.parent_path().parent_path();
  if (bundle.empty()) return failure();
  return bundle;
}

std::string staging_prefix(const fs::path& bundle) {
  return "." + bundle.filename().string() + ".update-";
}

bool has_staging_marker(const fs::path& folder) {
  UniqueFd fd(
      ::open((folder / kStagingMarker).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      static_cast<std::size_t>(st.st_size) != kStagingMarkerText.size())
    return false;
  std::string text(kStagingMarkerText.size(), '\0');
  return ::read(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
         text == kStagingMarkerText;
}

namespace {

Result<> mark_as_staging(const fs::path& folder) {
  UniqueFd fd(::open((folder / kStagingMarker).c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd || !write_all(fd.get(), kStagingMarkerText) || ::close(fd.release()) != 0)
    return fail("could not mark " + folder.string() + " as an update's: " + os_error_text(errno));
  return {};
}

}  // namespace

Result<Staging> Staging::create(const fs::path& bundle) {
  const auto parent = bundle.parent_path();
  auto beside = PrivateFolder::create(parent, staging_prefix(bundle));
  if (beside) {
    if (auto marked = mark_as_staging(beside->path()); !marked) return fail(marked.error());
    return Staging(std::move(*beside), true);
  }
  // A folder the user cannot write to is the case of the administrator's move, which does not
  // need the renames to stay on one filesystem: the system's temporary folder serves.
  if (::access(parent.c_str(), W_OK) == 0 || (errno != EACCES && errno != EPERM && errno != EROFS))
    return fail(beside.error());
  std::error_code ec;
  const auto temp = fs::temp_directory_path(ec);
  if (ec) return fail("Failed to find the temporary folder: " + os_error_text(ec));
  auto in_temp = PrivateFolder::create(temp, "vellomire-update-");
  if (!in_temp) return fail(in_temp.error());
  return Staging(std::move(*in_temp), false);
}

Result<ArchiveContents> unpack_into(const fs::path& verified_archive, const fs::path& incoming,
                                    std::stop_token stop) {
  // The archive's own list says how much room the bundle takes: a disk that cannot hold it is
  // found before anything is written.
  auto listed = list_update_archive(verified_archive, stop);
  if (!listed) return fail(listed.error());
  if (auto room = check_room_to_unpack(*listed, incoming.parent_path()); !room)
    return fail(room.error());
  if (::mkdir(incoming.c_str(), 0755) != 0)
    return fail("could not create " + incoming.string() + ": " + os_error_text(errno));
  return extract_update_archive(verified_archive, incoming, std::move(stop));
}

Result<ArchiveContents> unpack_staged(Staging& staging, const fs::path& verified_archive) {
  return unpack_into(verified_archive, staging.incoming());
}

Result<fs::path> swap_staged(const fs::path& bundle, Staging& staging,
                             const ArchiveContents& unpacked, BundleOps& ops) {
  // What waited beside the bundle is checked once more: a file cut short since the unpack
  // never takes the installed bundle's place.
  if (auto intact = check_unpacked_sizes(staging.incoming(), unpacked); !intact)
    return fail(intact.error());
  Result<fs::path> replaced;
  if (!staging.beside_bundle()) {
    replaced = replace_with_privileges(bundle, staging, ops);
  } else if (const auto ec = ops.exchange(staging.incoming(), bundle); !ec) {
    replaced = staging.incoming();  // now holds the replaced bundle
  } else if (is_permission(ec)) {
    replaced = replace_with_privileges(bundle, staging, ops);
  } else if (is_unsupported(ec)) {
    replaced = replace_by_renames(bundle, staging, ops);
  } else {
    replaced = fail("Failed to move the new app into place: " + os_error_text(ec));
  }
  if (replaced) ops.touch(bundle);
  return replaced;
}

Result<> install_bundle_from_archive(const fs::path& bundle, const fs::path& verified_archive,
                                     BundleOps& ops) {
  auto staging = Staging::create(bundle);
  if (!staging) return fail(staging.error());
  auto unpacked = unpack_staged(*staging, verified_archive);
  if (!unpacked) return fail(unpacked.error());
  auto swapped = swap_staged(bundle, *staging, *unpacked, ops);
  if (!swapped) return fail(swapped.error());
  return {};
}

}  // namespace vellomire::updates
