// Deltas on arbitrary bytes, rebuilt beside a small installed bundle into a fresh staging
// folder each time: a delta must be refused or rebuilt, never crash, never write outside the
// staging folder, and never change the installed bundle.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/updates/delta/delta_rebuild.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstalledApp = "the installed app, which patches apply to\n";

void write(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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
    const fs::path made(pattern);
    fs::create_directories(made / "installed" / "lib");
    write(made / "installed" / "app", kInstalledApp);
    write(made / "installed" / "lib" / "libsame.so", "a library that stays the same\n");
    std::atexit([] { remove_tree(box()); });
    return made;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto staging = box() / "staging";
  fs::create_directory(staging);
  write(staging / "update.delta", std::string_view(reinterpret_cast<const char*>(data), size));
  (void)vellomire::updates::delta::rebuild_from_delta(staging / "update.delta", box() / "installed",
                                                      staging / "bundle");
  // Whatever the delta held, the box holds the installed bundle, unchanged, and the staging
  // folder alone.
  for (const auto& entry : fs::directory_iterator(box()))
    if (entry.path() != staging && entry.path() != box() / "installed") __builtin_trap();
  if (read(box() / "installed" / "app") != kInstalledApp) __builtin_trap();
  remove_tree(staging);
  return 0;
}
