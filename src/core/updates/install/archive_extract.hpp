#pragma once
#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/result.hpp"

namespace vellomire::updates {

// Where an entry of an update archive lands below the extraction folder: its name without the
// first path component (the archive's top-level folder, whatever it is called); "." components
// are ignored. The empty path stands for the extraction folder itself. Absolute names and ".."
// components are refused.
Result<std::filesystem::path> entry_destination(std::string_view entry_name);

// Whether a symbolic link at `link` (relative to the extraction folder) pointing at `target`
// stays inside that folder, judged on the names alone.
bool link_stays_inside(const std::filesystem::path& link, std::string_view target);

// Unpacks a gzip-compressed tar update archive into `destination`, an existing empty folder that
// becomes the new bundle. Only regular files, folders and symbolic links that stay inside are
// accepted; files keep their permission bits without set-user-id and set-group-id. On failure
// the folder may hold part of the archive: the caller removes it.
Result<> extract_update_archive(const std::filesystem::path& archive,
                                const std::filesystem::path& destination);

// The same for an archive held in memory.
Result<> extract_update_archive(std::span<const std::byte> archive,
                                const std::filesystem::path& destination);

}  // namespace vellomire::updates
