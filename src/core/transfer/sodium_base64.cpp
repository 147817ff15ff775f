#include <fmt/format.h>
#include <sodium.h>

#include "core/transfer/library_calls.hpp"

namespace vellomire::transfer {
namespace {

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

std::string describe_symbol(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("0x{:02x}", byte);
}

}  // namespace

Result<std::string> sodium_decode_base64(std::string_view encoded) {
  std::string decoded(encoded.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  const int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(),
                                   encoded.data(), encoded.size(), nullptr, &length, &end,
                                   sodium_base64_VARIANT_ORIGINAL);
  const auto offset = end != nullptr ? static_cast<std::size_t>(end - encoded.data()) : 0;
  if (rc != 0) {
    // The decoder stops at the first symbol it cannot take; running off the end or stopping at
    // padding means the length or the last symbol's spare bits are wrong.
    if (offset < encoded.size() && !in_alphabet(encoded[offset]) && encoded[offset] != '=')
      return fail(fmt::format("Invalid Base64 symbol {}, offset {}.",
                              describe_symbol(encoded[offset]), offset));
    return fail("Invalid Base64 padding or length.");
  }
  if (offset != encoded.size())
    return fail(fmt::format("Invalid Base64 symbol {}, offset {}.",
                            describe_symbol(encoded[offset]), offset));
  decoded.resize(length);
  return decoded;
}

}  // namespace vellomire::transfer
