#pragma once
#include <filesystem>
#include <functional>

namespace vellomire::log {

// Gives `from` the name `to` unless `to` already exists. Returns 0, or the error number: EEXIST
// when `to` is taken, ENOENT when `from` is gone.
using NoReplaceRename =
    std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;

// The portable way: link() refuses an existing name, then the old name is removed. Where the
// file system has no hard links, a check just before a plain rename() is the best left.
int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vellomire::log
