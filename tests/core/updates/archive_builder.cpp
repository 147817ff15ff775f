/*
 * Builds a gzip-compressed pax-restricted tar in memory with libarchive, writing each `TarEntry`
 * header as given so tests can produce archives with any names, kinds and modes. `tar_gz` fills a
 * fixed buffer sized up front, since `archive_write_open_memory` writes into the caller's buffer
 * and reports the bytes used through `used`; `write_tar_gz` writes the same bytes to a file.
 */
#include "core/updates/archive_builder.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>

#include <stdexcept>

#include "support/temp_dir.hpp"

namespace vellomire::test {

std::string tar_gz(const std::vector<TarEntry>& entries) {
  // Room for the data even where it does not compress (random bytes), and the headers.
  std::size_t room = 1 << 20;
  for (const auto& e : entries) room += e.data.size() + 4096;
  std::string buffer(room, '\0');
  std::size_t used = 0;
  archive* out = archive_write_new();
  archive_write_set_format_pax_restricted(out);
  archive_write_add_filter_gzip(out);
  if (archive_write_open_memory(out, buffer.data(), buffer.size(), &used) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(out));
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    // A fixed modification time instead of the current one.
    archive_entry_set_mtime(entry, 1700000000, 0);
    // Only regular files that are not hard links get a size, as a hard-link entry carries no data
    // of its own.
    if (e.type == S_IFREG && e.hardlink.empty())
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    if (e.type == S_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
    // Device entries get the device number made from major 1 and minor 3.
    if (e.type == S_IFCHR || e.type == S_IFBLK) archive_entry_set_rdev(entry, makedev(1, 3));
    if (archive_write_header(out, entry) != ARCHIVE_OK)
      throw std::runtime_error(archive_error_string(out));
    if (!e.data.empty()) archive_write_data(out, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(out);
  archive_write_free(out);
  // Trims the buffer to the bytes the archive actually wrote.
  buffer.resize(used);
  return buffer;
}

void write_tar_gz(const std::filesystem::path& path, const std::vector<TarEntry>& entries) {
  write_file(path, tar_gz(entries));
}

}  // namespace vellomire::test
