#include "core/updates/install/bundle_install.hpp"

#include <cerrno>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "core/logging/log.hpp"
#include "core/os_error.hpp"
#include "core/updates/install/archive_extract.hpp"

namespace vellomire::updates {
namespace {

namespace fs = std::filesystem;

// A folder made by mkdtemp, removed with all it holds unless kept.
class PrivateFolder {
 public:
  // Fails with the error number.
  static std::expected<PrivateFolder, int> create(const fs::path& parent,
                                                  const std::string& prefix) {
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(errno);
    return PrivateFolder(fs::path(pattern));
  }
  PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  PrivateFolder(const PrivateFolder&) = delete;
  ~PrivateFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }
  // Leaves the folder in place, for when it holds the only copy of the user's app.
  void keep() { path_.clear(); }

 private:
  explicit PrivateFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

struct Folders {
  PrivateFolder old_bundle;  // receives the installed bundle
  PrivateFolder extracted;   // the new bundle, unpacked
  bool beside_bundle = true;
};

bool is_permission(int error_number) {
  return error_number == EACCES || error_number == EPERM;
}
bool is_permission(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}
bool is_unsupported(const std::error_code& ec) {
  return ec == std::errc::not_supported || ec == std::errc::function_not_supported ||
         ec == std::errc::invalid_argument || ec == std::errc::operation_not_supported;
}

std::expected<std::pair<PrivateFolder, PrivateFolder>, int> make_pair_in(
    const fs::path& parent, const std::string& prefix) {
  auto first = PrivateFolder::create(parent, prefix + "old-");
  if (!first) return std::unexpected(first.error());
  auto second = PrivateFolder::create(parent, prefix + "new-");
  if (!second) return std::unexpected(second.error());
  return std::pair{std::move(*first), std::move(*second)};
}

// Beside the bundle, so that the renames stay on one filesystem. A folder the user cannot write
// to is the case of the administrator's move, which does not need them there: the system's
// temporary folder serves.
Result<Folders> make_folders(const fs::path& bundle) {
  const auto parent = bundle.parent_path();
  const auto prefix = "." + bundle.filename().string() + ".update-";
  auto beside = make_pair_in(parent, prefix);
  if (beside) return Folders{std::move(beside->first), std::move(beside->second), true};
  const int error_number = beside.error();
  if (!is_permission(error_number) && error_number != EROFS)
    return fail("Failed to create a temporary folder in " + parent.string() + ": " +
                os_error_text(error_number));
  std::error_code ec;
  const auto temp = fs::temp_directory_path(ec);
  if (ec) return fail("Failed to find the temporary folder: " + os_error_text(ec));
  auto in_temp = make_pair_in(temp, "vellomire-update-");
  if (!in_temp)
    return fail("Failed to create a temporary folder in " + temp.string() + ": " +
                os_error_text(in_temp.error()));
  return Folders{std::move(in_temp->first), std::move(in_temp->second), false};
}

Result<> replace_with_privileges(const fs::path& bundle, Folders& folders, BundleOps& ops) {
  log::debug(log::kUpdater, "app installation needs admin privileges");
  if (!ops.privileged_replace(bundle, folders.extracted.path()))
    return fail("Failed to move the new app into place");
  return {};
}

// Without an atomic swap: the installed bundle moves aside, the new one takes its place, and
// when that fails the installed one goes back.
Result<> replace_by_renames(const fs::path& bundle, Folders& folders, BundleOps& ops) {
  const auto aside = folders.old_bundle.path() / "current_app";
  if (const auto ec = ops.rename(bundle, aside); ec) {
    if (is_permission(ec)) return replace_with_privileges(bundle, folders, ops);
    return fail("Failed to move " + bundle.string() + " aside: " + os_error_text(ec));
  }
  std::error_code ec;
  if (fs::exists(fs::symlink_status(bundle, ec))) fs::remove_all(bundle, ec);
  const auto moved = ops.rename(folders.extracted.path(), bundle);
  if (!moved) return {};
  if (const auto back = ops.rename(aside, bundle); back) {
    folders.old_bundle.keep();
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

Result<> install_bundle_from_archive(const fs::path& bundle, const fs::path& verified_archive,
                                     BundleOps& ops) {
  auto folders = make_folders(bundle);
  if (!folders) return std::unexpected(folders.error());
  if (auto extracted = extract_update_archive(verified_archive, folders->extracted.path());
      !extracted)
    return extracted;

  Result<> replaced;
  if (!folders->beside_bundle) {
    replaced = replace_with_privileges(bundle, *folders, ops);
  } else if (const auto ec = ops.exchange(folders->extracted.path(), bundle); !ec) {
    replaced = {};  // the extraction folder now holds the old bundle, removed below
  } else if (is_permission(ec)) {
    replaced = replace_with_privileges(bundle, *folders, ops);
  } else if (is_unsupported(ec)) {
    replaced = replace_by_renames(bundle, *folders, ops);
  } else {
    replaced = fail("Failed to move the new app into place: " + os_error_text(ec));
  }
  if (!replaced) return replaced;
  ops.touch(bundle);
  return {};
}

}  // namespace vellomire::updates
