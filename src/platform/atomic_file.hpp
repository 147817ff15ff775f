#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace vellomire::platform {

// Writes `content` beside `path` under a temporary name, flushes it to disk and renames it over
// `path`, so that readers see the old file or the whole new one, never a part. The folder is
// created when missing.
Result<> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                               mode_t mode);

// Whether a file exists at `path`; a failure other than "not there" is an error.
Result<bool> file_exists(const std::filesystem::path& path);

// Removes the file; one that is already gone counts as removed.
Result<> remove_file(const std::filesystem::path& path);

}  // namespace vellomire::platform
