#include "core/updates/install/archive_extract.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "core/os_error.hpp"
#include "core/text/text.hpp"
#include "core/transfer/functions.hpp"

namespace vellomire::updates {
namespace {

namespace fs = std::filesystem;

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

}  // namespace

Result<fs::path> entry_destination(std::string_view entry_name) {
  if (entry_name.starts_with('/')) return fail("has an absolute path");
  const auto parts = components(entry_name);
  fs::path relative;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") return fail("has a \"..\" component");
    if (i > 0) relative /= parts[i];
  }
  return relative;
}

bool link_stays_inside(const fs::path& link, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  std::vector<std::string_view> stack;
  const std::string folder = link.parent_path().string();
  for (const auto part : components(folder)) stack.push_back(part);
  for (const auto part : components(target)) {
    if (part != "..") {
      stack.push_back(part);
    } else if (stack.empty()) {
      return false;
    } else {
      stack.pop_back();
    }
  }
  return true;
}

Result<ArchiveContents> list_update_archive(const fs::path& archive, std::stop_token stop) {
  auto library = transfer::functions();
  if (!library) return std::unexpected(library.error());
  return (*library)->list_archive_file(archive, std::move(stop));
}

Result<ArchiveContents> extract_update_archive(const fs::path& archive, const fs::path& destination,
                                               std::stop_token stop) {
  auto library = transfer::functions();
  if (!library) return std::unexpected(library.error());
  return (*library)->extract_archive_file(archive, destination, std::move(stop));
}

Result<ArchiveContents> extract_update_archive(std::span<const std::byte> archive,
                                               const fs::path& destination, std::stop_token stop) {
  auto library = transfer::functions();
  if (!library) return std::unexpected(library.error());
  return (*library)->extract_archive_memory(archive, destination, std::move(stop));
}

std::uint64_t unpacked_size(const ArchiveContents& contents, std::uint64_t block) {
  if (block == 0) block = 4096;
  std::uint64_t total = 0;
  for (const auto& entry : contents.entries) {
    total += block;
    if (entry.kind == UnpackedEntry::Kind::File) total += (entry.size + block - 1) / block * block;
  }
  return total;
}

namespace {

std::string megabytes(std::uint64_t bytes) {
  return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB";
}

}  // namespace

Result<> check_room_to_unpack(const ArchiveContents& contents, const fs::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return {};
  const std::uint64_t block = std::max<std::uint64_t>(info.f_frsize, 4096);
  const std::uint64_t size = unpacked_size(contents, block);
  // Block sizes and what a filesystem keeps for itself vary: an eighth more, and a few blocks.
  const std::uint64_t needed = size + size / 8 + 64 * block;
  const std::uint64_t available = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  if (available < needed)
    return fail("Not enough free space for the update in " + folder.string() + ": it needs about " +
                megabytes(needed) + " and " + megabytes(available) + " are free");
  // A filesystem that counts its files (tmpfs, ext4) can run out of those first.
  const std::uint64_t entries = contents.entries.size() + 64;
  if (info.f_files > 0 && info.f_favail < entries)
    return fail("Not enough free space for the update in " + folder.string() + ": it needs " +
                std::to_string(entries) + " new files and " + std::to_string(info.f_favail) +
                " are free");
  return {};
}

Result<> check_unpacked_sizes(const fs::path& folder, const ArchiveContents& contents) {
  for (const auto& entry : contents.entries) {
    const auto path = folder / entry.path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      return fail("The unpacked update lacks " + text::bounded_quoted(entry.path.string()) + ": " +
                  os_error_text(errno));
    const bool kind_holds = entry.kind == UnpackedEntry::Kind::File     ? S_ISREG(st.st_mode)
                            : entry.kind == UnpackedEntry::Kind::Folder ? S_ISDIR(st.st_mode)
                                                                        : S_ISLNK(st.st_mode);
    if (!kind_holds)
      return fail("The unpacked update's " + text::bounded_quoted(entry.path.string()) +
                  " is no longer what the archive holds");
    if (entry.kind == UnpackedEntry::Kind::File &&
        static_cast<std::uint64_t>(st.st_size) != entry.size)
      return fail("The unpacked update's " + text::bounded_quoted(entry.path.string()) + " has " +
                  std::to_string(st.st_size) + " bytes where the archive lists " +
                  std::to_string(entry.size));
  }
  return {};
}

}  // namespace vellomire::updates
