#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vellomire::prefs {

// A preference file holds one short word; anything past this many bytes is not one of ours.
inline constexpr std::size_t kMaxPreferenceFileSize = 4096;

struct FileReadError {
  bool missing = false;
  std::string message;
};

// The whole content of a small regular file. Never waits and never reads more than `max_size`
// bytes: a FIFO, a device (a link to /dev/zero) or a folder is refused as not a regular file,
// and a larger file as too large, without reading it. Without `follow_link`, a link in the
// file's place is refused too.
std::expected<std::string, FileReadError> read_small_file(
    const std::filesystem::path& path, std::size_t max_size = kMaxPreferenceFileSize,
    bool follow_link = true);

// Replaces the file's whole content at once: the bytes go to a new file beside it, which is then
// renamed over it, so a reader sees the old content or the new one, never an empty or partial
// file. The new file gets the default permissions (0666 less the file-creation mask).
Result<> replace_file(const std::filesystem::path& path, std::string_view content);

}  // namespace vellomire::prefs
