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
#include "fuzz_folder.hpp"

namespace fs = std::filesystem;
using vellomire::fuzz::make_box;
using vellomire::fuzz::remove_tree;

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

const fs::path& box() {
  static const fs::path folder = [] {
    const fs::path made = make_box();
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
