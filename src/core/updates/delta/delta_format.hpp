#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/delta.hpp"
#include "core/result.hpp"
#include "core/updates/install/archive_extract.hpp"

// A delta turns the bundle of one earlier release into the bundle of a new one, file by file.
// It is one file:
//
//   header  "VLMDELTA", then little-endian: u32 format (1), u32 window log, u32 entry count,
//           u32 list size, u64 data size
//   list    the entries of the new bundle, each parent before what it holds
//   data    the patches and whole files of the entries that carry one, in list order
//
// An entry is u8 kind, u8 source, u16 path length, the path, u32 mode, then by kind: nothing
// for a folder; u16 target length and the target for a link; for a file u64 size and its
// BLAKE2b-256 hash, then by source: nothing when the installed file of the same path is kept
// as it is; u64 base size, the base's hash and u64 data size for a Zstandard patch against the
// installed file of the same path; u64 data size for a file carried whole (Zstandard).
//
// The signed list is the proof: a rebuilt bundle counts only once it matches it exactly.
namespace vellomire::updates::delta {

inline constexpr std::string_view kMagic = "VLMDELTA";
inline constexpr std::uint32_t kFormat = 1;
inline constexpr std::size_t kHeaderSize = 32;

// Bounds a delta must keep; a delta past one is refused before anything is written.
// A patch is decoded against the whole installed file held in memory, within a window of at
// most 2^kMaxWindowLog bytes: the memory a rebuild takes stays near twice that at most.
inline constexpr std::uint32_t kMaxWindowLog = 26;
using net::kMinWindowLog;  // Zstandard's smallest window
// A bundle holds a few hundred entries.
inline constexpr std::uint32_t kMaxEntries = 100'000;
inline constexpr std::uint32_t kMaxListSize = 32u << 20;
inline constexpr std::size_t kMaxPathSize = 4096;
inline constexpr std::uint64_t kMaxFileSize = std::uint64_t{2} << 30;
inline constexpr std::uint64_t kMaxBundleSize = std::uint64_t{16} << 30;

using net::Digest;  // BLAKE2b-256

enum class Kind : std::uint8_t { Folder = 0, File = 1, Link = 2 };
enum class Source : std::uint8_t {
  Same = 0,   // the installed file of the same path, unchanged
  Patch = 1,  // a Zstandard patch against the installed file of the same path
  Whole = 2   // carried whole, Zstandard-compressed
};

struct Entry {
  Kind kind = Kind::File;
  Source source = Source::Same;
  std::string path;             // relative to the bundle, '/'-separated, no "." or ".." components
  std::uint32_t mode = 0;       // permission bits, at most 0777
  std::string target;           // links
  std::uint64_t size = 0;       // files
  Digest hash{};                // files: of the new content
  std::uint64_t base_size = 0;  // patches: the installed file the patch applies to
  Digest base_hash{};
  std::uint64_t data_size = 0;    // patches and whole files: bytes in the data section
  std::uint64_t data_offset = 0;  // from the start of the delta file, computed when read
};

struct Header {
  std::uint32_t window_log = 0;
  std::uint32_t entry_count = 0;
  std::uint32_t list_size = 0;
  std::uint64_t data_size = 0;
};

struct DeltaList {
  Header header;
  std::vector<Entry> entries;
};

// Reads and checks the fixed header: the magic, the format, and every bound.
Result<Header> read_header(std::span<const std::byte> bytes);

// Reads and checks the list that follows a header, against a delta file of `file_size` bytes:
// paths that stay inside the bundle, each given once, each parent a folder listed before it;
// links that stay inside; modes, sizes and data that keep the bounds and fill the data section
// exactly. Refusals name the entry.
Result<DeltaList> read_list(const Header& header, std::span<const std::byte> list,
                            std::uint64_t file_size);

// The header and list of `list` as bytes, the data offsets ignored: for the tool that makes
// deltas, and for tests that make hostile ones.
std::string encode(const DeltaList& list);

// What the rebuilt bundle holds, in the form the checks before the swap read.
ArchiveContents contents_of(const DeltaList& list);

// "0123...": a digest as lowercase hexadecimal.
std::string hex(const Digest& digest);

}  // namespace vellomire::updates::delta
