#pragma once
// The folder a fuzz target writes into, made once and removed at the end of the run.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vellomire::fuzz {

// Removes a tree whatever its folders' permissions (without them, removal would stop when not
// run as root).
inline void remove_tree(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path, ec);
}

// A new folder under the system's temporary folder.
inline std::filesystem::path make_box() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vellomire-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

}  // namespace vellomire::fuzz
