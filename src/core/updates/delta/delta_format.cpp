/*
 * Reads, checks and writes the header and entry list of a delta file. read_header checks the fixed
 * 32 bytes and their bounds. read_list then walks the list with a Cursor, checking each entry's
 * path, kind, mode, parent folder and data span, and gives every carried entry the offset of its
 * data. encode writes the same layout back, building the header after the body so that its sizes
 * are known. contents_of and hex turn a list or a digest into the forms other code reads.
 */
#include "core/updates/delta/delta_format.hpp"

#include <cstring>
#include <optional>
#include <set>

#include "core/text/text.hpp"

namespace vellomire::updates::delta {
namespace {

// Reads little-endian fields from the list, failing once it runs out.
class Cursor {
 public:
  explicit Cursor(std::span<const std::byte> bytes) : bytes_(bytes) {}

  // Each reader leaves `out` and the position untouched when too few bytes remain, so a caller can
  // stop at the first false.
  bool u8(std::uint8_t& out) { return number(out, 1); }
  bool u16(std::uint16_t& out) { return number(out, 2); }
  bool u32(std::uint32_t& out) { return number(out, 4); }
  bool u64(std::uint64_t& out) { return number(out, 8); }
  // Copies `size` raw bytes with no check of their content; read_list checks paths and targets
  // afterwards.
  bool text(std::string& out, std::size_t size) {
    if (bytes_.size() - at_ < size) return false;
    out.assign(reinterpret_cast<const char*>(bytes_.data() + at_), size);
    at_ += size;
    return true;
  }
  // Copies exactly out.size() bytes; a Digest has a fixed size, so the caller gives no length.
  bool digest(Digest& out) {
    if (bytes_.size() - at_ < out.size()) return false;
    std::memcpy(out.data(), bytes_.data() + at_, out.size());
    at_ += out.size();
    return true;
  }
  // True only once every byte was consumed; read_list uses this to refuse bytes left over after
  // the last entry.
  [[nodiscard]] bool done() const { return at_ == bytes_.size(); }

 private:
  template <class T>
  bool number(T& out, std::size_t size) {
    // `at_` never passes the span's size, so this subtraction cannot wrap.
    if (bytes_.size() - at_ < size) return false;
    std::uint64_t value = 0;
    // Byte i is shifted by 8*i, least significant first: the bytes 0x34 0x12 read as a u16 give
    // 0x1234.
    for (std::size_t i = 0; i < size; ++i)
      value |= static_cast<std::uint64_t>(bytes_[at_ + i]) << (8 * i);
    out = static_cast<T>(value);
    at_ += size;
    return true;
  }

  std::span<const std::byte> bytes_;
  // Offset of the next unread byte within `bytes_`.
  std::size_t at_ = 0;
};

// Writes the low `size` bytes of `value`, least significant first, mirroring Cursor::number;
// higher bytes are dropped, so 0x12345 with size 2 writes 0x45 0x23.
void put(std::string& out, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void put_digest(std::string& out, const Digest& digest) {
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// A path of the new bundle: relative, '/'-separated, without empty, "." or ".." components.
std::optional<std::string> path_problem(std::string_view path) {
  if (path.empty()) return "has an empty path";
  if (path.size() > kMaxPathSize) return "has a path longer than the limit";
  if (path.starts_with('/')) return "has an absolute path";
  if (path.find('\0') != std::string_view::npos) return "has a NUL byte in its path";
  std::string_view rest = path;
  // Walks the path one component at a time. "a//b" fails on its empty middle part, and "a/" fails
  // on the empty part after its slash. "a/b" passes once "b" is found with no slash after it.
  for (;;) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    if (part == "..") return "has a \"..\" component";
    if (part.empty() || part == ".") return "has an empty or \".\" path component";
    if (slash == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(slash + 1);
  }
}

// The folder that must hold `path`: "a/b/c" gives "a/b", and a path with no slash gives an empty
// view, meaning the top of the bundle.
std::string_view parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

// Every refusal of an entry shares the "Refusing the delta" prefix and names the entry through
// text::bounded_quoted.
Result<DeltaList> refuse(std::string_view path, std::string_view why) {
  return fail("Refusing the delta: the entry " + text::bounded_quoted(path) + " " +
              std::string(why));
}

}  // namespace

Result<Header> read_header(std::span<const std::byte> bytes) {
  // The size check comes first, so the memcmp and the subspan below stay inside `bytes`.
  if (bytes.size() < kHeaderSize) return fail("Refusing the delta: it is shorter than its header");
  if (std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0)
    return fail("Refusing the delta: it is not a Vellomire delta");
  // The 24 bytes after the 8-byte magic hold exactly the four u32 fields and the u64, so the reads
  // below cannot run short and their results go unchecked.
  Cursor in(bytes.subspan(kMagic.size(), kHeaderSize - kMagic.size()));
  std::uint32_t format = 0;
  Header header;
  in.u32(format);
  in.u32(header.window_log);
  in.u32(header.entry_count);
  in.u32(header.list_size);
  in.u64(header.data_size);
  // The format is checked before any bound, so a delta of an unknown format is refused as such
  // rather than by a bound it happens to break.
  if (format != kFormat)
    return fail("Refusing the delta: it has format " + std::to_string(format) +
                ", which this version cannot read");
  // Keeping window_log at most kMaxWindowLog also keeps the shift that read_list uses for the
  // window well inside 64 bits.
  if (header.window_log > kMaxWindowLog)
    return fail("Refusing the delta: its patches need a window of 2^" +
                std::to_string(header.window_log) + " bytes, beyond the limit of 2^" +
                std::to_string(kMaxWindowLog));
  if (header.entry_count > kMaxEntries)
    return fail("Refusing the delta: it lists " + std::to_string(header.entry_count) +
                " entries, beyond the limit of " + std::to_string(kMaxEntries));
  if (header.list_size > kMaxListSize)
    return fail("Refusing the delta: its list of " + std::to_string(header.list_size) +
                " bytes is beyond the limit of " + std::to_string(kMaxListSize));
  return header;
}

Result<DeltaList> read_list(const Header& header, std::span<const std::byte> list,
                            std::uint64_t file_size) {
  // The caller must pass exactly the list_size bytes that follow the header.
  if (list.size() != header.list_size) return fail("Refusing the delta: its list is cut short");
  // data_size is compared with the file size before it is added into the expected length. With a
  // list of 100 bytes and data of 900, the file must be exactly 32 + 100 + 900 = 1032 bytes.
  if (header.data_size > file_size ||
      file_size != kHeaderSize + std::uint64_t{header.list_size} + header.data_size)
    return fail("Refusing the delta: it is " + std::to_string(file_size) +
                " bytes long, not the length its header gives");
  DeltaList out;
  out.header = header;
  out.entries.reserve(header.entry_count);
  // Folders listed so far: every entry's parent must be one of them, or the bundle itself,
  // so nothing is ever written through a link.
  std::set<std::string, std::less<>> folders;
  // Every path given so far; a repeat is refused.
  std::set<std::string, std::less<>> seen;
  // Where the next carried entry's data begins in the file. Data follows the list in list order,
  // so each offset is the sum of the data sizes before it.
  std::uint64_t offset = kHeaderSize + std::uint64_t{header.list_size};
  // Running total of listed file sizes, held to kMaxBundleSize.
  std::uint64_t total = 0;
  // window_log was checked by read_header, so at most it is 26 and the window is 64 MiB.
  const std::uint64_t window = std::uint64_t{1} << header.window_log;
  Cursor in(list);
  const auto cut = [] { return fail("Refusing the delta: its list is cut short"); };
  for (std::uint32_t i = 0; i < header.entry_count; ++i) {
    Entry entry;
    std::uint8_t kind = 0;
    std::uint8_t source = 0;
    std::uint16_t path_size = 0;
    // Every entry starts with kind, source, path length, path and mode; a short list fails at the
    // first read that runs past its end.
    if (!in.u8(kind) || !in.u8(source) || !in.u16(path_size) || !in.text(entry.path, path_size) ||
        !in.u32(entry.mode))
      return cut();
    const std::string& path = entry.path;
    if (auto problem = path_problem(path)) return refuse(path, *problem);
    // Only the values 0, 1 and 2 map onto Kind.
    if (kind > 2) return refuse(path, "is of an unknown kind");
    entry.kind = static_cast<Kind>(kind);
    if (entry.mode > 0777) return refuse(path, "has a mode beyond the permission bits");
    // Refusing repeats gives each path exactly one entry, which the path-keyed map in
    // check_rebuilt relies on.
    if (!seen.insert(path).second) return refuse(path, "is listed twice");
    const auto parent = parent_of(path);
    // The parent must already be in `folders`. A parent that was listed as a file or link, or a
    // folder listed only later, gets this refusal.
    if (!parent.empty() && !folders.contains(parent))
      return refuse(path, "does not lie in a folder listed before it");
    switch (entry.kind) {
      case Kind::Folder:
        if (source != 0) return refuse(path, "is a folder with contents");
        // A folder the app cannot enter and write could not be removed after a failure.
        if ((entry.mode & 0700) != 0700) return refuse(path, "is a folder its owner cannot write");
        // Only folders are recorded, so nothing can be listed inside a link or a file.
        folders.insert(path);
        break;
      case Kind::Link: {
        std::uint16_t target_size = 0;
        if (source != 0) return refuse(path, "is a link with contents");
        if (!in.u16(target_size) || !in.text(entry.target, target_size)) return cut();
        // link_stays_inside judges the target against the link's own path; check_one checks the
        // made link again once the tree exists.
        if (entry.target.find('\0') != std::string::npos ||
            !link_stays_inside(std::filesystem::path(path), entry.target))
          return refuse(path, "is a symbolic link that leads outside the bundle");
        break;
      }
      case Kind::File: {
        if (source > 2) return refuse(path, "has an unknown source");
        entry.source = static_cast<Source>(source);
        if (!in.u64(entry.size) || !in.digest(entry.hash)) return cut();
        if (entry.size > kMaxFileSize) return refuse(path, "is larger than the limit");
        // Sizes add up across files: ten files of 2 GiB each reach 20 GiB and are refused at the
        // ninth, which passes 16 GiB.
        total += entry.size;
        if (total > kMaxBundleSize) return refuse(path, "makes the bundle larger than the limit");
        // Only a patch carries a base size and base hash, read before the data size, in the order
        // encode writes them.
        if (entry.source == Source::Patch &&
            (!in.u64(entry.base_size) || !in.digest(entry.base_hash)))
          return cut();
        if (entry.source != Source::Same) {
          if (!in.u64(entry.data_size)) return cut();
          // The data still unclaimed is data_size minus what `offset` has moved past the list.
          // With 100 bytes of data and a first entry of 60, a second entry of 50 is refused,
          // because only 40 bytes remain.
          if (entry.data_size > header.data_size - (offset - kHeaderSize - header.list_size))
            return refuse(path, "has more data than the delta holds");
          entry.data_offset = offset;
          offset += entry.data_size;
        }
        // Both the base and the result must fit the window, which also bounds the memory
        // decode_file takes to hold the base.
        if (entry.source == Source::Patch && (entry.base_size > window || entry.size > window))
          return refuse(path, "has a patch beyond the delta's window");
        break;
      }
    }
    out.entries.push_back(std::move(entry));
  }
  if (!in.done()) return fail("Refusing the delta: its list holds more than its entries");
  // The header check made file_size equal to the header, the list and data_size together, so
  // `offset` reaches it only when the entries use every data byte.
  if (offset != file_size)
    return fail("Refusing the delta: its data section holds bytes no entry uses");
  return out;
}

// Body fields follow the order read_list expects. Links write a target, files write a size and
// hash, and patch and whole files add their extra fields.
std::string encode(const DeltaList& list) {
  std::string body;
  std::uint64_t data = 0;
  for (const auto& entry : list.entries) {
    put(body, static_cast<std::uint8_t>(entry.kind), 1);
    put(body, static_cast<std::uint8_t>(entry.source), 1);
    put(body, entry.path.size(), 2);
    body += entry.path;
    put(body, entry.mode, 4);
    if (entry.kind == Kind::Link) {
      put(body, entry.target.size(), 2);
      body += entry.target;
    } else if (entry.kind == Kind::File) {
      put(body, entry.size, 8);
      put_digest(body, entry.hash);
      if (entry.source == Source::Patch) {
        put(body, entry.base_size, 8);
        put_digest(body, entry.base_hash);
      }
      if (entry.source != Source::Same) {
        put(body, entry.data_size, 8);
        data += entry.data_size;
      }
    }
  }
  // The header is written after the body, because the list size and the data total are known only
  // once the body is built.
  std::string out(kMagic);
  put(out, kFormat, 4);
  put(out, list.header.window_log, 4);
  // The entry count comes from the entries themselves, not from list.header, so an edited list
  // encodes consistently.
  put(out, list.entries.size(), 4);
  put(out, body.size(), 4);
  put(out, data, 8);
  return out + body;
}

ArchiveContents contents_of(const DeltaList& list) {
  ArchiveContents contents;
  contents.entries.reserve(list.entries.size());
  for (const auto& entry : list.entries) {
    const auto kind = entry.kind == Kind::Folder ? UnpackedEntry::Kind::Folder
                      : entry.kind == Kind::Link ? UnpackedEntry::Kind::Link
                                                 : UnpackedEntry::Kind::File;
    // Folders and links keep the default size of zero, since read_list sets a size only for files.
    contents.entries.push_back({std::filesystem::path(entry.path), kind, entry.size});
  }
  return contents;
}

// Each byte becomes two digits, high nibble first: 0x3f gives "3f", so a BLAKE2b-256 digest gives
// 64 characters.
std::string hex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto byte : digest) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

}  // namespace vellomire::updates::delta
