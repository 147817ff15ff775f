#include "core/updates/install/bundle_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "core/logging/log.hpp"
#include "core/os_error.hpp"
#include "core/updates/install/archive_extract.hpp"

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
  if (ops.privileged_replace(bundle, staging.incoming(), aside, in_administrators_folder(bundle)))
    return aside;
  // The privileged step puts the bundle back when it cannot finish; should even that have
  // failed, the staging folder holds the only copies of the app and stays.
  if (!exists_at(bundle)) {
    const auto folder = staging.folder();
    staging.keep();
    return fail("Failed to move the new app into place; the app remains in " + folder.string());
  }
  return fail("Failed to move the new app into place");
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

Result<Staging> Staging::create(const fs::path& bundle) {
  const auto parent = bundle.parent_path();
  auto beside = PrivateFolder::create(parent, staging_prefix(bundle));
  if (beside) return Staging(std::move(*beside), true);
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

Result<> unpack_into(const fs::path& verified_archive, const fs::path& incoming) {
  if (::mkdir(incoming.c_str(), 0755) != 0)
    return fail("could not create " + incoming.string() + ": " + os_error_text(errno));
  return extract_update_archive(verified_archive, incoming);
}

Result<> unpack_staged(Staging& staging, const fs::path& verified_archive) {
  return unpack_into(verified_archive, staging.incoming());
}

Result<fs::path> swap_staged(const fs::path& bundle, Staging& staging, BundleOps& ops) {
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
  if (auto unpacked = unpack_staged(*staging, verified_archive); !unpacked) return unpacked;
  auto swapped = swap_staged(bundle, *staging, ops);
  if (!swapped) return fail(swapped.error());
  return {};
}

}  // namespace vellomire::updates
