#include "core/updates/formats/base64_text.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "core/transfer/functions.hpp"

namespace vellomire::updates {
namespace {

// The input is quoted in messages; keep a hostile one from flooding the log.
constexpr std::size_t kQuotedLimit = 1024;

std::string quoted(std::string_view text) {
  if (text.size() <= kQuotedLimit) return fmt::format("\"{}\"", text);
  return fmt::format("\"{}...\" ({} characters)", text.substr(0, kQuotedLimit), text.size());
}

}  // namespace

Result<std::string> decode_base64(std::string_view encoded) {
  auto library = transfer::functions();
  if (!library) return std::unexpected(library.error());
  return (*library)->decode_base64(encoded);
}

Result<std::string> decode_base64_text(std::string_view encoded) {
  auto decoded = decode_base64(encoded);
  if (!decoded) return decoded;
  if (!is_utf8(*decoded))
    return fail(fmt::format(
        "The string {} cannot be decoded as text; it must be the Base64 encoding of the "
        "whole minisign file (for a signature, the content of the detached .minisig file).",
        quoted(encoded)));
  return decoded;
}

bool is_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if (lead >= 0xc2 && lead <= 0xdf) {
      extra = 1;
      code = lead & 0x1fU;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      extra = 2;
      code = lead & 0x0fU;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      extra = 3;
      code = lead & 0x07U;
    } else {
      return false;
    }
    if (bytes.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xc0U) != 0x80U) return false;
      code = (code << 6U) | (next & 0x3fU);
    }
    const bool overlong = (extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000);
    if (overlong || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace vellomire::updates
