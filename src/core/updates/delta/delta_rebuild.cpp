/*
 * Rebuilds a new bundle in the folder `incoming` from a delta file and the installed bundle, then
 * checks the result against the delta's list. read_delta_file reads and checks the header and
 * list. rebuild_from_delta then makes each entry in list order, so every parent folder exists
 * before what it holds. Folders start at 0700, links are made as given, kept files are linked or
 * copied from the installed bundle, and patched and whole files are decoded through NewFile, which
 * hashes and bounds what it writes. Folder modes are set last, the data is flushed, and
 * check_rebuilt walks the tree so that anything missing, extra or different is refused.
 */
#include "core/updates/delta/delta_rebuild.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "core/os_error.hpp"
#include "core/text/text.hpp"
#include "core/unique_fd.hpp"
#include "core/updates/delta/delta_codec.hpp"
#include "core/write_all.hpp"

namespace vellomire::updates::delta {
namespace {

namespace fs = std::filesystem;

// One MiB: the size of read buffers, with copy_file_range asked for up to 64 of these per call.
constexpr std::size_t kChunk = 1 << 20;

std::string named(std::string_view path) {
  return text::bounded_quoted(path);
}

// One message for every stop, so a stopped rebuild reads the same wherever it was interrupted.
Result<> stopped() {
  return fail("the rebuild from the delta was stopped");
}

// Reads exactly `size` bytes at `offset`; a file that ends sooner is an error.
Result<> read_at(int fd, std::span<std::byte> into, std::uint64_t offset, std::string_view what) {
  // pread may return fewer bytes than asked, so the loop continues from `offset + done` until
  // `into` is full; it leaves the descriptor's own position untouched.
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t got =
        ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail("Failed to read " + std::string(what) + ": " + os_error_text(errno));
    // A return of zero means the file ended before `into` was filled.
    if (got == 0) return fail("Failed to read " + std::string(what) + ": it ends too soon");
    done += static_cast<std::size_t>(got);
  }
  return {};
}

// Opens a file that we did not write for reading: never a FIFO or a device, never through a
// last link, never waiting.
Result<UniqueFd> open_outside_file(const fs::path& path, struct stat& info) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOFOLLOW refuses a symbolic link as
  // the last component. O_NOCTTY keeps a terminal from becoming the controlling one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) return fail(os_error_text(errno));
  // The type is checked on the opened descriptor, not the path, so the file that was checked is
  // the file that is read.
  if (::fstat(fd.get(), &info) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return fail("it is not a regular file");
  return fd;
}

// The installed file an entry keeps or patches, checked to have the size the delta expects.
Result<UniqueFd> open_installed(const fs::path& installed, const std::string& path,
                                std::uint64_t size) {
  struct stat info {};
  auto fd = open_outside_file(installed / path, info);
  const std::string prefix = "the installed " + named(path) + " is not the file the delta expects";
  if (!fd) return fail(prefix + ": " + fd.error());
  // A size that differs from the list refuses the file before any of it is read or linked.
  if (static_cast<std::uint64_t>(info.st_size) != size)
    return fail(prefix + ": it has " + std::to_string(info.st_size) + " bytes, not " +
                std::to_string(size));
  return fd;
}

// A new file of the rebuilt bundle, hashed and counted as it is written, never longer than
// the list says.
class NewFile {
 public:
  // `entry` is held by reference, so the Entry must outlive the NewFile; during a rebuild the
  // list's entries do.
  NewFile(const Entry& entry, UniqueFd fd, std::unique_ptr<ContentHash> hash)
      : entry_(entry), fd_(std::move(fd)), hash_(std::move(hash)) {}

  Result<> write(std::span<const std::byte> bytes) {
    // The bound is checked before any byte is hashed or written. For a 100-byte entry with 90
    // bytes written, a 20-byte piece is refused and a 10-byte piece passes.
    if (bytes.size() > entry_.size - written_)
      return fail(named(entry_.path) + " expands past its listed size of " +
                  std::to_string(entry_.size) + " bytes");
    // The hash covers the bytes as the decoder produced them, so check() compares the decoded
    // content with the listed hash.
    hash_->update(bytes);
    written_ += bytes.size();
    // write may take only part of the piece, so the loop resumes after what was written and
    // retries on EINTR.
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("Failed to write " + named(entry_.path) + ": " + os_error_text(errno));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  // Whether the whole file has been written with the length and hash the list gives.
  Result<> check() {
    // Length is checked first, so a short file fails before its hash is finished.
    if (written_ != entry_.size)
      return fail(named(entry_.path) + " has " + std::to_string(written_) +
                  " bytes where the delta lists " + std::to_string(entry_.size));
    if (hash_->finish() != entry_.hash)
      return fail(named(entry_.path) + " does not have the hash the delta lists");
    return {};
  }

  Result<> close() {
    // The listed mode replaces the 0600 the file was created with. release() hands the descriptor
    // to close so UniqueFd does not close it again, and a failing close counts as a failed write.
    if (::fchmod(fd_.get(), static_cast<mode_t>(entry_.mode)) != 0 || ::close(fd_.release()) != 0)
      return fail("Failed to write " + named(entry_.path) + ": " + os_error_text(errno));
    return {};
  }

 private:
  const Entry& entry_;
  UniqueFd fd_;
  std::unique_ptr<ContentHash> hash_;
  // Bytes accepted so far, never more than entry_.size.
  std::uint64_t written_ = 0;
};

Result<NewFile> create_file(const fs::path& incoming, const Entry& entry) {
  // O_EXCL with O_NOFOLLOW fails on any name already present, a link included, so nothing is
  // written through an existing name; the file stays 0600 until close().
  UniqueFd fd(::open((incoming / entry.path).c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail("Failed to create " + named(entry.path) + ": " + os_error_text(errno));
  auto hash = new_content_hash();
  if (!hash) return fail(hash.error());
  return NewFile(entry, std::move(fd), std::move(*hash));
}

// An unchanged file: linked to, or copied from, the installed bundle. The check of the rebuilt
// bundle hashes it, and tells an installed file that was changed since.
Result<> keep_file(const Entry& entry, const fs::path& installed, const fs::path& incoming,
                   const std::stop_token& stop) {
  // Only the size is checked here; the hash of a kept file is checked by check_rebuilt.
  auto source = open_installed(installed, entry.path, entry.size);
  if (!source) return fail(source.error());
#if defined(__linux__)
  // A second name for the installed file, where its mode is the listed one and the filesystem
  // allows it. Nothing writes into an installed bundle's files, so the two bundles can share
  // them until the previous one is removed, and nothing is copied or flushed again. The name
  // is given to the file just opened and checked, not to whatever its path leads to by now.
  struct stat opened {};
  // A hard link shares the installed file's mode, so one is made only when that mode is already
  // the listed one; otherwise the copy below gets the listed mode through fchmod.
  if (::fstat(source->get(), &opened) == 0 &&
      static_cast<std::uint32_t>(opened.st_mode & 07777) == entry.mode) {
    // /proc/self/fd/N names the open descriptor, and linkat with AT_SYMLINK_FOLLOW links the file
    // behind it rather than that /proc entry.
    const std::string self = "/proc/self/fd/" + std::to_string(source->get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, (incoming / entry.path).c_str(),
                 AT_SYMLINK_FOLLOW) == 0)
      return {};
    // Another filesystem, one without links, a file of another user's, no /proc: a copy.
  }
#endif
  UniqueFd out(::open((incoming / entry.path).c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return fail("Failed to create " + named(entry.path) + ": " + os_error_text(errno));
  const auto write_failed = [&entry] {
    return fail("Failed to write " + named(entry.path) + ": " + os_error_text(errno));
  };
  // Bytes copied so far, shared by both loops so the read loop resumes where the kernel copy
  // stopped.
  std::uint64_t at = 0;
#if defined(__linux__)
  // The kernel copies, or shares the blocks where the filesystem can; where it cannot, the
  // loop below copies what is left.
  while (at < entry.size) {
    if (stop.stop_requested()) return stopped();
    loff_t from = static_cast<loff_t>(at);
    // `from` carries the source offset, while the output's own file position advances, so the
    // write_all calls below continue at the right place.
    const ssize_t n = ::copy_file_range(source->get(), &from, out.get(), nullptr,
                                        std::min<std::uint64_t>(entry.size - at, 64 * kChunk), 0);
    if (n < 0 && errno == EINTR) continue;
    // A full disk ends the copy with a failure. Any other error, or a return of zero, falls
    // through to the read-and-write loop.
    if (n < 0 && errno == ENOSPC) return write_failed();
    if (n <= 0) break;
    at += static_cast<std::uint64_t>(n);
  }
#endif
  // The buffer is the smaller of one chunk and what is left, and at least one byte: 300 KiB left
  // gives a 300 KiB buffer, and 5 MiB left gives 1 MiB.
  std::vector<std::byte> buffer(
      std::min<std::uint64_t>(kChunk, std::max<std::uint64_t>(entry.size - at, 1)));
  while (at < entry.size) {
    if (stop.stop_requested()) return stopped();
    // Every piece is a full buffer except possibly the last, which is the remainder.
    const auto piece =
        std::span(buffer).first(std::min<std::uint64_t>(buffer.size(), entry.size - at));
    if (auto read = read_at(source->get(), piece, at, "the installed " + named(entry.path)); !read)
      return read;
    if (!write_all(out.get(),
                   std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size())))
      return write_failed();
    at += piece.size();
  }
  // The mode is set only after all content is written, then the descriptor is closed with errors
  // reported.
  if (::fchmod(out.get(), static_cast<mode_t>(entry.mode)) != 0 || ::close(out.release()) != 0)
    return write_failed();
  return {};
}

// A patched or whole file: decoded from the delta's data, against the installed file of the
// same path for a patch.
Result<> decode_file(const Entry& entry, int delta_fd, std::uint32_t window_log,
                     const fs::path& installed, const fs::path& incoming,
                     const std::stop_token& stop) {
  // A whole file has no base: `base` stays empty and the decoder is made against nothing.
  std::vector<std::byte> base;
  if (entry.source == Source::Patch) {
    auto source = open_installed(installed, entry.path, entry.base_size);
    if (!source) return fail(source.error());
    // The whole base is held in memory. read_list bounded base_size by the window, which is at
    // most 64 MiB.
    base.resize(entry.base_size);
    if (auto read = read_at(source->get(), base, 0, "the installed " + named(entry.path)); !read)
      return read;
    auto hash = new_content_hash();
    if (!hash) return fail(hash.error());
    (*hash)->update(base);
    // The base hash is checked before decoding, so a changed installed file is named as such
    // rather than surfacing as bad patch data.
    if ((*hash)->finish() != entry.base_hash)
      return fail("the installed " + named(entry.path) +
                  " is not the file the delta expects: it was changed since it was installed");
  }
  // `base` lives until the function returns, which outlives the decoder made from it.
  auto decoder = new_patch_decoder(base, window_log);
  if (!decoder) return fail(decoder.error());
  auto file = create_file(incoming, entry);
  if (!file) return fail(file.error());
  // Each decoded piece goes to NewFile::write, whose refusal, for instance past the listed size,
  // comes back through feed.
  const DecodedSink sink = [&file](std::span<const std::byte> bytes) { return file->write(bytes); };
  std::vector<std::byte> buffer(
      std::min<std::uint64_t>(kChunk, std::max<std::uint64_t>(entry.data_size, 1)));
  for (std::uint64_t at = 0; at < entry.data_size;) {
    if (stop.stop_requested()) return stopped();
    const auto piece =
        std::span(buffer).first(std::min<std::uint64_t>(buffer.size(), entry.data_size - at));
    // data_offset was computed by read_list and lies inside the delta's data section.
    if (auto read = read_at(delta_fd, piece, entry.data_offset + at, "the delta"); !read)
      return read;
    if (auto fed = (*decoder)->feed(piece, sink); !fed)
      return fail("the data of " + named(entry.path) + " is refused: " + fed.error());
    at += piece.size();
  }
  // All data was fed, but a frame the decoder has not finished means the data was cut short.
  if (!(*decoder)->complete())
    return fail("the data of " + named(entry.path) + " ends before its frame does");
  // The length and hash are checked before close() applies the listed mode.
  if (auto checked = file->check(); !checked) return checked;
  return file->close();
}

Result<> make_entry(const Entry& entry, int delta_fd, std::uint32_t window_log,
                    const fs::path& installed, const fs::path& incoming,
                    const std::stop_token& stop) {
  const auto path = incoming / entry.path;
  switch (entry.kind) {
    case Kind::Folder:
      // Writable until the end; the listed mode comes last.
      if (::mkdir(path.c_str(), 0700) != 0)
        return fail("Failed to create " + named(entry.path) + ": " + os_error_text(errno));
      return {};
    case Kind::Link:
      // The target is stored as given and is not resolved; check_one later checks where it really
      // leads.
      if (::symlink(entry.target.c_str(), path.c_str()) != 0)
        return fail("Failed to create " + named(entry.path) + ": " + os_error_text(errno));
      return {};
    case Kind::File:
      if (entry.source == Source::Same) return keep_file(entry, installed, incoming, stop);
      return decode_file(entry, delta_fd, window_log, installed, incoming, stop);
  }
  // Reached only for a kind value outside the three cases.
  return {};
}

// Reads the rebuilt file anew from disk, so the hash describes what is actually stored, including
// linked or copied files.
Result<> hash_matches(const fs::path& file, const Entry& entry, const std::stop_token& stop) {
  struct stat info {};
  auto fd = open_outside_file(file, info);
  if (!fd) return fail("Failed to read the rebuilt " + named(entry.path) + ": " + fd.error());
  auto hash = new_content_hash();
  if (!hash) return fail(hash.error());
  std::vector<std::byte> buffer(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    if (stop.stop_requested()) return stopped();
    const ssize_t got = ::read(fd->get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      return fail("Failed to read the rebuilt " + named(entry.path) + ": " + os_error_text(errno));
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    // Reading stops once the file passes its listed size, so an overlong file is refused without
    // hashing the rest of it.
    if (total > entry.size) break;
    (*hash)->update(std::span(buffer).first(static_cast<std::size_t>(got)));
  }
  if (total == entry.size && (*hash)->finish() == entry.hash) return {};
  // A kept file was linked or copied without its hash being checked, so a mismatch is put down to
  // the installed file.
  if (entry.source == Source::Same)
    return fail("the installed " + named(entry.path) +
                " is not the file the delta expects: it was changed since it was installed");
  return fail("The rebuilt " + named(entry.path) + " does not have the hash the delta lists");
}

Result<> check_one(const fs::path& root, const fs::path& path, const Entry& entry,
                   const std::stop_token& stop) {
  struct stat info {};
  // lstat examines a link itself rather than what it points to, so the kind check sees links as
  // links.
  if (::lstat(path.c_str(), &info) != 0)
    return fail("Failed to check the rebuilt " + named(entry.path) + ": " + os_error_text(errno));
  const bool kind_holds = entry.kind == Kind::File     ? S_ISREG(info.st_mode)
                          : entry.kind == Kind::Folder ? S_ISDIR(info.st_mode)
                                                       : S_ISLNK(info.st_mode);
  if (!kind_holds)
    return fail("The rebuilt " + named(entry.path) + " is not of the kind the delta lists");
  if (entry.kind == Kind::Link) {
    std::error_code ec;
    if (fs::read_symlink(path, ec).string() != entry.target || ec)
      return fail("The rebuilt " + named(entry.path) + " does not lead where the delta lists");
    // Through other links a target can climb out where its name alone stays inside.
    const auto resolved = fs::weakly_canonical(path, ec);
    // If resolving fails, `inside` becomes "..", so the link is refused. With root /b, a link
    // resolving to /b/lib/x gives "lib/x" and passes, while one resolving to /other gives
    // "../other" and fails.
    const auto inside = ec ? fs::path("..") : resolved.lexically_relative(root);
    if (inside.empty() || *inside.begin() == "..")
      return fail("The rebuilt " + named(entry.path) + " is a symbolic link that leads outside");
    return {};
  }
  // Every bit of 07777 is compared. Listed modes are at most 0777, so any setuid, setgid or sticky
  // bit fails; links returned earlier and skip this check.
  if ((info.st_mode & 07777) != entry.mode)
    return fail("The rebuilt " + named(entry.path) + " does not have the mode the delta lists");
  if (entry.kind == Kind::File) {
    // The size from lstat is compared before any hashing, so a file of the wrong length is refused
    // without being read.
    if (static_cast<std::uint64_t>(info.st_size) != entry.size)
      return fail("The rebuilt " + named(entry.path) + " does not have the size the delta lists");
    return hash_matches(path, entry, stop);
  }
  return {};
}

}  // namespace

Result<DeltaList> read_delta_file(const fs::path& delta_file) {
  struct stat info {};
  auto fd = open_outside_file(delta_file, info);
  if (!fd) return fail("Failed to read the delta: " + fd.error());
  std::array<std::byte, kHeaderSize> head{};
  // The size is checked before reading, so a short file gets the header refusal rather than a read
  // error.
  if (static_cast<std::uint64_t>(info.st_size) < kHeaderSize)
    return fail("Refusing the delta: it is shorter than its header");
  if (auto read = read_at(fd->get(), head, 0, "the delta"); !read) return fail(read.error());
  auto header = read_header(head);
  if (!header) return fail(header.error());
  // The list size is compared with the bytes after the header before the vector is allocated, so a
  // list larger than the file allocates nothing.
  if (std::uint64_t{header->list_size} > static_cast<std::uint64_t>(info.st_size) - kHeaderSize)
    return fail("Refusing the delta: its list is cut short");
  std::vector<std::byte> list(header->list_size);
  if (auto read = read_at(fd->get(), list, kHeaderSize, "the delta"); !read)
    return fail(read.error());
  // read_list checks that the file's size matches the header, list and data exactly.
  return read_list(*header, list, static_cast<std::uint64_t>(info.st_size));
}

Result<ArchiveContents> rebuild_from_delta(const fs::path& delta_file, const fs::path& installed,
                                           const fs::path& incoming, std::stop_token stop) {
  auto list = read_delta_file(delta_file);
  if (!list) return fail(list.error());
  auto contents = contents_of(*list);
  // The room check runs on the listed contents before anything is created, in the folder that will
  // hold `incoming`.
  if (auto room = check_room_to_unpack(contents, incoming.parent_path()); !room)
    return fail(room.error());
  struct stat info {};
  // The delta is opened again for its data and checked again as a regular file.
  auto delta_fd = open_outside_file(delta_file, info);
  if (!delta_fd) return fail("Failed to read the delta: " + delta_fd.error());
  // mkdir fails if `incoming` already exists, so the rebuild always starts in an empty folder of
  // its own, at 0700.
  if (::mkdir(incoming.c_str(), 0700) != 0)
    return fail("could not create " + incoming.string() + ": " + os_error_text(errno));
  for (const auto& entry : list->entries) {
    // Stops are checked between entries, and inside long copies and decodes as well.
    if (stop.stop_requested()) return fail(stopped().error());
    if (auto made =
            make_entry(entry, delta_fd->get(), list->header.window_log, installed, incoming, stop);
        !made)
      return fail(made.error());
  }
  // Folders get their own modes once everything inside them is in place, the deepest first.
  for (auto it = list->entries.rbegin(); it != list->entries.rend(); ++it) {
    if (it->kind != Kind::Folder) continue;
    // The list puts parents first, so walking it backwards reaches each folder after everything
    // listed inside it.
    if (::chmod((incoming / it->path).c_str(), static_cast<mode_t>(it->mode)) != 0)
      return fail("Failed to set the mode of " + named(it->path) + ": " + os_error_text(errno));
  }
  UniqueFd folder(::open(incoming.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
#if defined(__linux__)
  // Data the system took but had not written yet can still fail on its way to the disk.
  if (!folder || ::syncfs(folder.get()) != 0)
    return fail("Failed to write the update to disk: " + os_error_text(errno));
#endif
  // The bundle folder becomes 0755 only after its contents are in place and flushed.
  if (::chmod(incoming.c_str(), 0755) != 0)
    return fail("Failed to set the mode of " + incoming.string() + ": " + os_error_text(errno));
  // The check runs last, so it sees the final modes and the flushed contents.
  if (auto checked = check_rebuilt(incoming, *list, stop); !checked) return fail(checked.error());
  // The contents returned are those computed from the list, and they were checked against the tree
  // just above.
  return contents;
}

Result<> check_rebuilt(const fs::path& folder, const DeltaList& list, std::stop_token stop) {
  // Paths map to their entries; read_list refused repeats, so each path has exactly one entry.
  std::map<std::string, const Entry*, std::less<>> listed;
  for (const auto& entry : list.entries) listed.emplace(entry.path, &entry);
  std::error_code ec;
  // The canonical root lets check_one tell whether a resolved link still lies inside the bundle.
  const auto root = fs::weakly_canonical(folder, ec);
  if (ec) return fail("Failed to check the rebuilt bundle: " + os_error_text(ec));
  std::size_t found = 0;
  auto it = fs::recursive_directory_iterator(folder, ec);
  if (ec) return fail("Failed to check the rebuilt bundle: " + os_error_text(ec));
  // increment(ec) reports errors through `ec` rather than throwing, and the loop turns them into a
  // failure.
  for (const auto end = fs::recursive_directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return fail("Failed to check the rebuilt bundle: " + os_error_text(ec));
    // The '/'-separated relative form matches how paths are written in the list.
    const auto relative = it->path().lexically_relative(folder).generic_string();
    const auto at = listed.find(relative);
    // Anything the walk finds that the list does not name is refused.
    if (at == listed.end())
      return fail("The rebuilt bundle holds " + named(relative) +
                  ", which the delta does not list");
    if (auto checked = check_one(root, it->path(), *at->second, stop); !checked) return checked;
    ++found;
  }
  // Each walked path is distinct and matched a distinct entry, so equal counts mean every listed
  // entry was found; otherwise the first missing path is named.
  if (found != listed.size()) {
    for (const auto& [path, entry] : listed) {
      struct stat info {};
      if (::lstat((folder / path).c_str(), &info) != 0)
        return fail("The rebuilt bundle lacks " + named(path));
    }
    // Reached when every listed path exists now even though the walk counted fewer.
    return fail("The rebuilt bundle does not hold what the delta lists");
  }
  return {};
}

}  // namespace vellomire::updates::delta
