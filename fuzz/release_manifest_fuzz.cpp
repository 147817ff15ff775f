// The release manifest reader on arbitrary response bodies: it must refuse or read, never crash,
// read out of bounds or loop, whatever the nesting or the repeated keys.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/updates/formats/release_manifest.hpp"

using namespace vellomire::updates;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto response = parse_response_json(body);
  if (!response) return 0;
  // The debug log's view builds the whole document: only bodies of bounded nesting reach it.
  (void)describe_response(body);
  auto manifest = read_release_manifest(*response);
  if (!manifest) return 0;
  (void)describe(*manifest);
  (void)manifest->entry_for("darwin-aarch64-app");
  return 0;
}
