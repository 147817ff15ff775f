#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/net/archive.hpp"
#include "core/os_error.hpp"
#include "core/transfer/library_calls.hpp"
#include "core/unique_fd.hpp"

namespace vellomire::transfer {
namespace {

namespace fs = std::filesystem;
using net::ArchiveContents;
using net::entry_destination;
using net::link_stays_inside;
using net::UnpackedEntry;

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

// A failed write names the system's reason (a full disk) rather than libarchive's summary.
std::string write_error_of(archive* a) {
  const int number = archive_errno(a);
  if (number > 0) return os_error_text(number);
  return error_of(a);
}

Result<> stopped() {
  return fail("the unpack was stopped");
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
    // A failed or short write is only a warning to libarchive; to an update it is a broken file.
    if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK)
      return fail("Failed to write " + quoted_name(name) + ": " + write_error_of(out));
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

// The entry's place in the bundle and its kind, or why it is refused.
struct Checked {
  fs::path relative;  // empty: the top-level folder itself
  UnpackedEntry::Kind kind = UnpackedEntry::Kind::File;
  mode_t mode = 0;
};

Result<Checked> check_entry(archive_entry* entry, const std::string& name) {
  if (name.empty()) return fail("Refusing to extract the update: an entry has no name");
  auto relative = entry_destination(name);
  if (!relative) {
    auto refused = refuse(name, relative.error());
    return std::unexpected(refused.error());
  }
  const auto refusal = [&name](std::string_view why) -> Result<Checked> {
    auto refused = refuse(name, why);
    return std::unexpected(refused.error());
  };
  if (archive_entry_hardlink(entry) != nullptr) return refusal("is a hard link");
  const auto type = archive_entry_filetype(entry);
  Checked checked{*relative, UnpackedEntry::Kind::File,
                  static_cast<mode_t>(archive_entry_perm(entry) & 07777 & ~(S_ISUID | S_ISGID))};
  if (type == AE_IFLNK) {
    const char* target = archive_entry_symlink(entry);
    if (target == nullptr || !link_stays_inside(*relative, target))
      return refusal("is a symbolic link that leads outside the bundle");
    checked.kind = UnpackedEntry::Kind::Link;
  } else if (type == AE_IFDIR) {
    checked.kind = UnpackedEntry::Kind::Folder;
  } else if (type != AE_IFREG) {
    return refusal(std::string("is ") + kind_name(type));
  }
  // The top-level folder: its permission bits become the bundle's.
  if (relative->empty() && type != AE_IFDIR) return refusal("lies outside the top-level folder");
  return checked;
}

std::uint64_t listed_size(archive_entry* entry) {
  const auto size = archive_entry_size(entry);
  return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

// The archive's next entry, checked; none at its end. Looks at `stop` first: a Quit does not
// wait for the rest of a large bundle.
struct NextEntry {
  archive_entry* entry = nullptr;
  std::string name;
  Checked checked;
};

Result<std::optional<NextEntry>> next_entry(archive* in, const std::stop_token& stop) {
  if (stop.stop_requested()) return std::unexpected(stopped().error());
  archive_entry* entry = nullptr;
  const int rc = archive_read_next_header(in, &entry);
  if (rc == ARCHIVE_EOF) return std::optional<NextEntry>();
  if (rc < ARCHIVE_WARN) return fail("Failed to read the update archive: " + error_of(in));
  const char* raw_name = archive_entry_pathname(entry);
  std::string name = raw_name != nullptr ? raw_name : "";
  auto checked = check_entry(entry, name);
  if (!checked) return std::unexpected(checked.error());
  return NextEntry{entry, std::move(name), std::move(*checked)};
}

Result<ArchiveContents> list(archive* in, const std::stop_token& stop) {
  ArchiveContents contents;
  for (;;) {
    auto next = next_entry(in, stop);
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    const auto& [entry, name, checked] = **next;
    if (!checked.relative.empty())
      contents.entries.push_back(
          {checked.relative, checked.kind,
           checked.kind == UnpackedEntry::Kind::File ? listed_size(entry) : 0});
    if (archive_read_data_skip(in) < ARCHIVE_WARN)
      return fail("Failed to read the update archive: " + error_of(in));
  }
  return contents;
}

// The file just written holds what the archive listed, byte for byte in number at least.
Result<> check_written(int folder_fd, const fs::path& relative, std::uint64_t size,
                       std::string_view name) {
  struct stat st {};
  if (::fstatat(folder_fd, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail("Failed to write " + quoted_name(name) + ": " + os_error_text(errno));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size)
    return fail("Failed to write " + quoted_name(name) + ": " + std::to_string(st.st_size) +
                " of its " + std::to_string(size) + " bytes reached the disk");
#if !defined(__linux__)
  // Without a way to flush the whole filesystem at the end, each file goes to disk now.
  UniqueFd fd(::openat(folder_fd, relative.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0)
    return fail("Failed to write " + quoted_name(name) + ": " + os_error_text(errno));
#endif
  return {};
}

// Data the system took but had not written yet can still fail on its way to the disk: it is
// written now, and an error since the folder was opened shows here.
Result<> flush(int folder_fd) {
#if defined(__linux__)
  if (::syncfs(folder_fd) != 0)
    return fail("Failed to write the update to disk: " + os_error_text(errno));
#else
  (void)folder_fd;
#endif
  return {};
}

Result<ArchiveContents> extract(archive* in, const fs::path& requested_destination,
                                const std::stop_token& stop) {
  std::error_code ec;
  // libarchive refuses to write through symbolic links, including those above the folder (on
  // macOS the temporary folders live below /var, a link), so it gets the resolved path.
  const auto destination = fs::canonical(requested_destination, ec);
  if (ec)
    return fail("Failed to open " + requested_destination.string() + ": " + os_error_text(ec));
  UniqueFd folder_fd(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd)
    return fail("Failed to open " + requested_destination.string() + ": " + os_error_text(errno));

  Writer out(archive_write_disk_new());
  if (!out) return fail("Failed to set up the archive extraction");
  // Absolute names are refused by our own check on the entry's name; the path libarchive gets is
  // the absolute one below the destination, so its check for absolute paths cannot be used.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);
  std::optional<mode_t> root_mode;
  ArchiveContents contents;

  for (;;) {
    auto next = next_entry(in, stop);
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    const auto& [entry, name, checked] = **next;
    if (checked.relative.empty()) {
      root_mode = checked.mode;
      continue;
    }
    const bool is_file = checked.kind == UnpackedEntry::Kind::File;
    const std::uint64_t size = is_file ? listed_size(entry) : 0;
    archive_entry_set_perm(entry, checked.mode);
    const auto target_path = destination / checked.relative;
    archive_entry_set_pathname(entry, target_path.c_str());
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
      return fail("Failed to extract " + quoted_name(name) + ": " + error_of(out.get()));
    if (is_file && size > 0) {
      if (auto copied = copy_data(in, out.get(), name); !copied)
        return std::unexpected(copied.error());
    }
    // Closing the file, setting its size, mode and times: a warning here is a file that is not
    // as the archive says.
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return fail("Failed to extract " + quoted_name(name) + ": " + write_error_of(out.get()));
    if (is_file) {
      if (auto written = check_written(folder_fd.get(), checked.relative, size, name); !written)
        return std::unexpected(written.error());
    }
    contents.entries.push_back({checked.relative, checked.kind, size});
  }
  // Folders get their final permission bits and times only here.
  if (archive_write_close(out.get()) < ARCHIVE_WARN)
    return fail("Failed to extract the update: " + error_of(out.get()));
  if (auto links = check_links_on_disk(destination); !links) return std::unexpected(links.error());
  if (auto flushed = flush(folder_fd.get()); !flushed) return std::unexpected(flushed.error());
  fs::permissions(destination, static_cast<fs::perms>(root_mode.value_or(0755)), ec);
  if (ec)
    return fail("Failed to set the permissions of " + destination.string() + ": " +
                os_error_text(ec));
  return contents;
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

Result<ArchiveContents> libarchive_list_file(const fs::path& archive, std::stop_token stop) {
  auto in = new_reader();
  if (!in) return fail("Failed to set up the archive extraction");
  if (archive_read_open_filename(in.get(), archive.c_str(), 64 * 1024) != ARCHIVE_OK)
    return fail("Failed to open the update archive: " + error_of(in.get()));
  return list(in.get(), stop);
}

Result<ArchiveContents> libarchive_extract_file(const fs::path& archive,
                                                const fs::path& destination, std::stop_token stop) {
  auto in = new_reader();
  if (!in) return fail("Failed to set up the archive extraction");
  if (archive_read_open_filename(in.get(), archive.c_str(), 64 * 1024) != ARCHIVE_OK)
    return fail("Failed to open the update archive: " + error_of(in.get()));
  return extract(in.get(), destination, stop);
}

Result<ArchiveContents> libarchive_extract_memory(std::span<const std::byte> archive,
                                                  const fs::path& destination,
                                                  std::stop_token stop) {
  auto in = new_reader();
  if (!in) return fail("Failed to set up the archive extraction");
  if (archive_read_open_memory(in.get(), archive.data(), archive.size()) != ARCHIVE_OK)
    return fail("Failed to open the update archive: " + error_of(in.get()));
  return extract(in.get(), destination, stop);
}

}  // namespace vellomire::transfer
