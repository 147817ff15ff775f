// Update archive extraction on arbitrary bytes, into a fresh folder each time: it must refuse or
// extract, never crash, and never write beside the folder it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "core/updates/install/archive_extract.hpp"
#include "fuzz_folder.hpp"

namespace fs = std::filesystem;
using vellomire::fuzz::make_box;
using vellomire::fuzz::remove_tree;

namespace {

const fs::path& box() {
  static const fs::path folder = [] {
    std::atexit([] { remove_tree(box()); });
    return make_box();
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
