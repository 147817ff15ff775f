/*
 * Builds a delta file from two unpacked bundles. Writer walks the new bundle depth-first in sorted
 * name order, appending one list entry for each folder, link and file. Each file is hashed and
 * compared with the regular file at the same relative path in the old bundle, then recorded as
 * unchanged, compressed as a Zstandard patch with the old bytes as prefix, or compressed whole.
 * Compressed bytes are appended to one data buffer in list order. write then encodes the list,
 * with the largest window any frame needed, ahead of that buffer.
 */
#include "core/updates/delta/delta_writer.hpp"

#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/os_error.hpp"
#include "core/updates/delta/delta_codec.hpp"
#include "core/updates/delta/delta_format.hpp"

namespace vellomire::updates::delta {
namespace {

namespace fs = std::filesystem;

// Reads the whole file into memory. A file that cannot be opened, or a stream that goes bad while
// reading, is a failure.
Result<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("cannot read " + path.string());
  return bytes;
}

Result<Digest> hash_of(std::string_view bytes) {
  auto hash = new_content_hash();
  if (!hash) return fail(hash.error());
  (*hash)->update(std::as_bytes(std::span(bytes.data(), bytes.size())));
  return (*hash)->finish();
}

// Gives the smallest n with 2^n >= value: 0 and 1 give 0, 5 gives bit_width(4) = 3, and 8 gives
// bit_width(7) = 3.
std::uint32_t log2_ceil(std::uint64_t value) {
  return value <= 1 ? 0 : static_cast<std::uint32_t>(std::bit_width(value - 1));
}

struct FreeContext {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

// One Zstandard frame of `content`, against `base` as its prefix when one is given.
Result<std::string> compress(std::string_view content, std::string_view base, int level,
                             std::uint32_t window_log) {
  std::unique_ptr<ZSTD_CCtx, FreeContext> context(ZSTD_createCCtx());
  if (!context) return fail("cannot set up the compressor");
  auto* c = context.get();
  const auto check = [](std::size_t rc) { return !ZSTD_isError(rc); };
  bool ready = check(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level)) &&
               check(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, static_cast<int>(window_log))) &&
               check(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1));
  // With a base, long-distance matching is turned on and the old bytes are referenced as a prefix,
  // so the frame can only be decoded against that same base.
  if (!base.empty())
    ready = ready && check(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1)) &&
            check(ZSTD_CCtx_refPrefix(c, base.data(), base.size()));
  if (!ready) return fail("cannot set up the compressor");
  // The buffer is sized to ZSTD_compressBound so one call has room, then trimmed to the frame's
  // length.
  std::string out(ZSTD_compressBound(content.size()), '\0');
  const std::size_t size =
      ZSTD_compress2(c, out.data(), out.size(), content.data(), content.size());
  if (ZSTD_isError(size)) return fail(std::string("cannot compress: ") + ZSTD_getErrorName(size));
  out.resize(size);
  return out;
}

class Writer {
 public:
  Writer(fs::path old_bundle, const WriteOptions& options)
      : old_(std::move(old_bundle)), options_(options) {}

  // Lists the folder's entries, sorted, each folder before what it holds.
  Result<> walk(const fs::path& root, const fs::path& folder) {
    std::error_code ec;
    std::vector<fs::path> names;
    for (const auto& item : fs::directory_iterator(folder, ec)) names.push_back(item.path());
    if (ec) return fail("cannot list " + folder.string() + ": " + os_error_text(ec));
    std::sort(names.begin(), names.end());
    for (const auto& path : names) {
      if (auto added = add(root, path); !added) return added;
    }
    return {};
  }

  Result<> add(const fs::path& root, const fs::path& path) {
    // lstat rather than stat, so a symbolic link is examined as a link and never followed.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
      return fail("cannot read " + path.string() + ": " + os_error_text(errno));
    Entry entry;
    entry.path = path.lexically_relative(root).generic_string();
    // Only the permission bits are kept; the kind is stored separately.
    entry.mode = info.st_mode & 0777;
    if (S_ISDIR(info.st_mode)) {
      entry.kind = Kind::Folder;
      list_.entries.push_back(entry);
      ++report_.other;
      return walk(root, path);
    }
    if (S_ISLNK(info.st_mode)) {
      entry.kind = Kind::Link;
      // A link is always listed with mode 0777, whatever lstat reports for it.
      entry.mode = 0777;
      std::error_code ec;
      entry.target = fs::read_symlink(path, ec).string();
      if (ec || !link_stays_inside(entry.path, entry.target))
        return fail(path.string() + " is a symbolic link that leads outside the bundle");
      list_.entries.push_back(entry);
      ++report_.other;
      return {};
    }
    if (!S_ISREG(info.st_mode))
      return fail(path.string() + " is neither a file, a folder nor a symbolic link");
    return add_file(path, std::move(entry));
  }

  Result<> add_file(const fs::path& path, Entry entry) {
    auto content = read_whole(path);
    if (!content) return fail(content.error());
    auto hash = hash_of(*content);
    if (!hash) return fail(hash.error());
    entry.kind = Kind::File;
    entry.size = content->size();
    entry.hash = *hash;
    std::string old;
    bool has_old = false;
    struct stat info {};
    const auto old_path = old_ / entry.path;
    // Only a regular file at the same relative path counts as a base. A folder, a link or nothing
    // there leaves the file to be carried whole.
    if (::lstat(old_path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      has_old = true;
      auto read = read_whole(old_path);
      if (!read) return fail(read.error());
      old = std::move(*read);
    }
    if (has_old && old == *content) {
      entry.source = Source::Same;
      ++report_.kept;
      list_.entries.push_back(std::move(entry));
      return {};
    }
    // The window covers the larger file, plus one. For example, with a 3,000,000-byte old file and
    // a 2,000,000-byte new one, log2_ceil gives 22, so the window is 23 unless kMinWindowLog is
    // larger.
    const std::uint32_t patch_window = std::max<std::uint32_t>(
        kMinWindowLog, log2_ceil(std::max(old.size(), content->size())) + 1);
    std::string data;
    // An empty old file, or a pair too large for kMaxWindowLog, falls through to a whole frame.
    if (has_old && !old.empty() && patch_window <= kMaxWindowLog) {
      auto patch = compress(*content, old, options_.level, patch_window);
      if (!patch) return fail(patch.error());
      auto base_hash = hash_of(old);
      if (!base_hash) return fail(base_hash.error());
      entry.source = Source::Patch;
      entry.base_size = old.size();
      entry.base_hash = *base_hash;
      data = std::move(*patch);
      window_log_ = std::max(window_log_, patch_window);
      ++report_.patched;
    } else {
      // A whole frame uses a window that just covers the file, clamped to the allowed range.
      const std::uint32_t window =
          std::clamp<std::uint32_t>(log2_ceil(content->size()), kMinWindowLog, kMaxWindowLog);
      auto whole = compress(*content, {}, options_.level, window);
      if (!whole) return fail(whole.error());
      entry.source = Source::Whole;
      data = std::move(*whole);
      window_log_ = std::max(window_log_, window);
      ++report_.whole;
    }
    entry.data_size = data.size();
    data_ += data;
    list_.entries.push_back(std::move(entry));
    return {};
  }

  // The list is encoded only now, after the walk, so its header carries the final window. The
  // bytes go to `out` plus ".part" and are renamed into place only after the flush succeeds.
  Result<WriteReport> write(const fs::path& out) {
    list_.header.window_log = window_log_;
    const std::string head = encode(list_);
    const auto part = fs::path(out.string() + ".part");
    {
      std::ofstream file(part, std::ios::binary | std::ios::trunc);
      file.write(head.data(), static_cast<std::streamsize>(head.size()));
      file.write(data_.data(), static_cast<std::streamsize>(data_.size()));
      if (!file.flush()) return fail("cannot write " + part.string());
    }
    std::error_code ec;
    fs::rename(part, out, ec);
    if (ec) return fail("cannot write " + out.string() + ": " + os_error_text(ec));
    report_.size = head.size() + data_.size();
    return report_;
  }

 private:
  fs::path old_;
  WriteOptions options_;
  DeltaList list_;
  std::string data_;
  // Starts at the minimum and grows to the largest window any frame used.
  std::uint32_t window_log_ = kMinWindowLog;
  WriteReport report_;
};

}  // namespace

// The new bundle is both the root and the first folder, so entry paths are relative to it and the
// root itself is not listed.
Result<WriteReport> write_delta(const fs::path& old_bundle, const fs::path& new_bundle,
                                const fs::path& out, const WriteOptions& options) {
  Writer writer(old_bundle, options);
  if (auto walked = writer.walk(new_bundle, new_bundle); !walked) return fail(walked.error());
  return writer.write(out);
}

}  // namespace vellomire::updates::delta
