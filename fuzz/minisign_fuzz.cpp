// The minisign readers and the trusted-comment rule on arbitrary text: they must refuse, never
// crash, read out of bounds or loop.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/updates/formats/base64_text.hpp"
#include "core/updates/formats/minisign.hpp"
#include "core/updates/formats/trusted_comment.hpp"

using namespace vellomire::updates;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)parse_minisign_public_key(input);
  if (auto signature = parse_minisign_signature(input))
    (void)check_signed_version(signature->trusted_comment, "2026.46.0");
  // The form the build setting and the release manifest carry: Base64 of the file.
  if (auto text = decode_base64_text(input)) {
    (void)parse_minisign_public_key(*text);
    (void)parse_minisign_signature(*text);
  }
  (void)check_signed_version(input, "v1.2.3-beta.1+build");
  return 0;
}
