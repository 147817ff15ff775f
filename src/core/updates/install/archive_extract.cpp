/*
 * Routes listing and unpacking of update archives to the archive library, and adds two checks
 * around an unpack. One estimates, from a listing, whether the target filesystem has room. The
 * other compares what ended up on disk against that listing. Each archive call fetches the
 * library's function table first and returns its error unchanged when the table cannot be had.
 * check_room_to_unpack reads the block size from the filesystem and feeds it to unpacked_size.
 * check_unpacked_sizes needs the ArchiveContents an extraction returned and the folder it unpacked
 * into.
 */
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
namespace fs = std::filesystem;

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
  // A zero block size would divide by zero below, so 4096 stands in for it.
  if (block == 0) block = 4096;
  std::uint64_t total = 0;
  for (const auto& entry : contents.entries) {
    total += block;
    // With 4096-byte blocks, a 5000-byte file counts 4096 + 8192 = 12288. A folder or link counts
    // only its 4096.
    if (entry.kind == UnpackedEntry::Kind::File) total += (entry.size + block - 1) / block * block;
  }
  return total;
}

namespace {

std::string megabytes(std::uint64_t bytes) {
  // Rounds up to whole mebibytes, so one byte shows as "1 MB".
  return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB";
}

}  // namespace

Result<> check_room_to_unpack(const ArchiveContents& contents, const fs::path& folder) {
  struct statvfs info {};
  // A filesystem that cannot be queried passes. The unpack then meets any shortage itself.
  if (::statvfs(folder.c_str(), &info) != 0) return {};
  // Never estimates with blocks smaller than 4096, even where the filesystem reports smaller ones.
  const std::uint64_t block = std::max<std::uint64_t>(info.f_frsize, 4096);
  const std::uint64_t size = unpacked_size(contents, block);
  // Block sizes and what a filesystem keeps for itself vary: an eighth more, and a few blocks.
  const std::uint64_t needed = size + size / 8 + 64 * block;
  // f_bavail counts blocks available to unprivileged users, in units of f_frsize.
  const std::uint64_t available = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  if (available < needed)
    return fail("Not enough free space for the update in " + folder.string() + ": it needs about " +
                megabytes(needed) + " and " + megabytes(available) + " are free");
  // A filesystem that counts its files (tmpfs, ext4) can run out of those first.
  const std::uint64_t entries = contents.entries.size() + 64;
  // A filesystem reporting zero total files keeps no file count, so this check is skipped for it.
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
    // lstat does not follow links, so a link entry is judged as the link itself and not its
    // target.
    if (::lstat(path.c_str(), &st) != 0)
      return fail("The unpacked update lacks " + text::bounded_quoted(entry.path.string()) + ": " +
                  os_error_text(errno));
    // Any kind other than File or Folder is expected to be a symbolic link.
    const bool kind_holds = entry.kind == UnpackedEntry::Kind::File     ? S_ISREG(st.st_mode)
                            : entry.kind == UnpackedEntry::Kind::Folder ? S_ISDIR(st.st_mode)
                                                                        : S_ISLNK(st.st_mode);
    if (!kind_holds)
      return fail("The unpacked update's " + text::bounded_quoted(entry.path.string()) +
                  " is no longer what the archive holds");
    // Only regular files are compared by size. Folders and links are checked by kind alone.
    if (entry.kind == UnpackedEntry::Kind::File &&
        static_cast<std::uint64_t>(st.st_size) != entry.size)
      return fail("The unpacked update's " + text::bounded_quoted(entry.path.string()) + " has " +
                  std::to_string(st.st_size) + " bytes where the archive lists " +
                  std::to_string(entry.size));
  }
  return {};
}

}  // namespace vellomire::updates
