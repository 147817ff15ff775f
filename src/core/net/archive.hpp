#pragma once
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/result.hpp"

// An update archive's entries as the archive library's functions (core/transfer/functions.hpp)
// list and unpack them, and the rules their names must keep.
namespace vellomire::net {

// Where an entry of an update archive lands below the extraction folder: its name without the
// first path component (the archive's top-level folder, whatever it is called); "." components
// are ignored. The empty path stands for the extraction folder itself. Absolute names and ".."
// components are refused.
Result<std::filesystem::path> entry_destination(std::string_view entry_name);

// Whether a symbolic link at `link` (relative to the extraction folder) pointing at `target`
// stays inside that folder, judged on the names alone.
bool link_stays_inside(const std::filesystem::path& link, std::string_view target);

// One entry of an update archive as it lands in the bundle.
struct UnpackedEntry {
  enum class Kind { File, Folder, Link };
  std::filesystem::path path;  // below the bundle's folder; never empty
  Kind kind = Kind::File;
  std::uint64_t size = 0;  // files: the size the archive lists
  bool operator==(const UnpackedEntry&) const = default;
};

// What an archive holds, or what was unpacked from it, in the archive's order.
struct ArchiveContents {
  std::vector<UnpackedEntry> entries;
};

}  // namespace vellomire::net
