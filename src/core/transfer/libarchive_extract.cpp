#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/os_error.hpp"
#include "core/transfer/library_calls.hpp"
#include "core/updates/install/archive_extract.hpp"

namespace vellomire::transfer {
namespace {

namespace fs = std::filesystem;
using updates::entry_destination;
using updates::link_stays_inside;

// Names in an archive are outside text: escaped and bounded before they reach a message.
std::string quoted_name(std::string_view name) {
  constexpr std::size_t kLimit = 256;
  if (name.size() > kLimit) return fmt::format("{:?}...", name.substr(0, kLimit));
  return fmt::format("{:?}", name);
}

const char* kind_name(mode_t type) {
  switch (type) {
    case AE_IFCHR:
      return "a character device";
    case AE_IFBLK:
      return "a block device";
    case AE_IFIFO:
      return "a FIFO";
    case AE_IFSOCK:
      return "a socket";
    default:
      return "of an unknown kind";
  }
}

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadCloser>;
using Writer = std::unique_ptr<archive, WriteCloser>;

std::string error_of(archive* a) {
  const char* text = archive_error_string(a);
  if (text != nullptr) return text;
  const int number = archive_errno(a);
  return number > 0 ? os_error_text(number) : std::string("unknown error");
}

Result<> refuse(std::string_view name, std::string_view why) {
  return fail("Refusing to extract the update: the entry " + quoted_name(name) + " " +
              std::string(why));
}

Result<> copy_data(archive* in, archive* out, std::string_view name) {
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int rc = archive_read_data_block(in, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN)
      return fail("Failed to read the update archive at " + quoted_name(name) + ": " +
                  error_of(in));
    if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN)
      return fail("Failed to write " + quoted_name(name) + ": " + error_of(out));
  }
}

// Resolving every link for real catches what the names alone cannot: a link whose target runs
// through another link and then climbs out.
Result<> check_links_on_disk(const fs::path& root) {
  std::error_code ec;
  auto it = fs::recursive_directory_iterator(root, ec);
  if (ec) return fail("Failed to check the extracted update: " + os_error_text(ec));
  for (const auto end = fs::recursive_directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return fail("Failed to check the extracted update: " + os_error_text(ec));
    if (!it->is_symlink(ec)) continue;
    const auto resolved = fs::weakly_canonical(it->path(), ec);
    const auto inside = ec ? fs::path("..") : resolved.lexically_relative(root);
    if (inside.empty() || *inside.begin() == "..")
      return refuse(it->path().lexically_relative(root).string(),
                    "is a symbolic link that leads outside the bundle");
  }
  return {};
}

Result<> extract(archive* in, const fs::path& requested_destination) {
  std::error_code ec;
  // libarchive refuses to write through symbolic links, including those above the folder (on
  // macOS the temporary folders live below /var, a link), so it gets the resolved path.
  const auto destination = fs::canonical(requested_destination, ec);
  if (ec)
    return fail("Failed to open " + requested_destination.string() + ": " + os_error_text(ec));

  Writer out(archive_write_disk_new());
  if (!out) return fail("Failed to set up the archive extraction");
  // Absolute names are refused by our own check on the entry's name; the path libarchive gets is
  // the absolute one below the destination, so its check for absolute paths cannot be used.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);
  std::optional<mode_t> root_mode;

  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(in, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail("Failed to read the update archive: " + error_of(in));
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    if (name.empty()) return fail("Refusing to extract the update: an entry has no name");

    auto relative = entry_destination(name);
    if (!relative) return refuse(name, relative.error());
    if (archive_entry_hardlink(entry) != nullptr) return refuse(name, "is a hard link");
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !link_stays_inside(*relative, target))
        return refuse(name, "is a symbolic link that leads outside the bundle");
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return refuse(name, std::string("is ") + kind_name(type));
    }

    const auto mode = static_cast<mode_t>(archive_entry_perm(entry) & 07777 & ~(S_ISUID | S_ISGID));
    if (relative->empty()) {
      // The top-level folder: its permission bits become the bundle's.
      if (type != AE_IFDIR) return refuse(name, "lies outside the top-level folder");
      root_mode = mode;
      continue;
    }
    archive_entry_set_perm(entry, mode);
    const auto target_path = destination / *relative;
    archive_entry_set_pathname(entry, target_path.c_str());
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
      return fail("Failed to extract " + quoted_name(name) + ": " + error_of(out.get()));
    if (type == AE_IFREG && archive_entry_size(entry) > 0) {
      if (auto copied = copy_data(in, out.get(), name); !copied) return copied;
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
      return fail("Failed to extract " + quoted_name(name) + ": " + error_of(out.get()));
  }
  // Folders get their final permission bits and times only here.
  if (archive_write_close(out.get()) < ARCHIVE_WARN)
    return fail("Failed to extract the update: " + error_of(out.get()));
  if (auto links = check_links_on_disk(destination); !links) return links;
  fs::permissions(destination, static_cast<fs::perms>(root_mode.value_or(0755)), ec);
  if (ec)
    return fail("Failed to set the permissions of " + destination.string() + ": " +
                os_error_text(ec));
  return {};
}

Reader new_reader() {
  Reader in(archive_read_new());
  if (in) {
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
  }
  return in;
}

}  // namespace

Result<> libarchive_extract_file(const fs::path& archive, const fs::path& destination) {
  auto in = new_reader();
  if (!in) return fail("Failed to set up the archive extraction");
  if (archive_read_open_filename(in.get(), archive.c_str(), 64 * 1024) != ARCHIVE_OK)
    return fail("Failed to open the update archive: " + error_of(in.get()));
  return extract(in.get(), destination);
}

Result<> libarchive_extract_memory(std::span<const std::byte> archive,
                                   const fs::path& destination) {
  auto in = new_reader();
  if (!in) return fail("Failed to set up the archive extraction");
  if (archive_read_open_memory(in.get(), archive.data(), archive.size()) != ARCHIVE_OK)
    return fail("Failed to open the update archive: " + error_of(in.get()));
  return extract(in.get(), destination);
}

}  // namespace vellomire::transfer
