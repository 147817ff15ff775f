// Update archive extraction on arbitrary bytes, into a fresh folder each time: it must refuse or
// extract, never crash, and never write beside the folder it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "core/updates/install/archive_extract.hpp"

namespace fs = std::filesystem;

namespace {

// Folders without permissions would stop removal when not run as root.
void remove_tree(const fs::path& path) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path, ec);
}

const fs::path& box() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "vellomire-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] { remove_tree(box()); });
    return fs::path(pattern);
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto destination = box() / "bundle";
  fs::create_directory(destination);
  (void)vellomire::updates::extract_update_archive(std::as_bytes(std::span(data, size)),
                                                   destination);
  // Whatever the archive held, the box holds the destination folder alone.
  for (const auto& entry : fs::directory_iterator(box()))
    if (entry.path() != destination) __builtin_trap();
  remove_tree(destination);
  return 0;
}
