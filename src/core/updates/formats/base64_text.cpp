/*
 * Base64 decoding is handed to the transfer library's function table, and the text variant adds a
 * UTF-8 check on the decoded bytes.
 */
#include "core/updates/formats/base64_text.hpp"

#include <fmt/format.h>

#include "core/text/text.hpp"
#include "core/transfer/functions.hpp"

namespace vellomire::updates {
Result<std::string> decode_base64(std::string_view encoded) {
  auto library = transfer::functions();
  // When the library cannot be had, its error is the result and no decoding is tried.
  if (!library) return std::unexpected(library.error());
  return (*library)->decode_base64(encoded);
}

Result<std::string> decode_base64_text(std::string_view encoded) {
  auto decoded = decode_base64(encoded);
  // A decoder failure passes through unchanged, so its message names the bad symbol.
  if (!decoded) return decoded;
  if (!text::is_valid_utf8(*decoded))
    return fail(fmt::format(
        "The string {} cannot be decoded as text; it must be the Base64 encoding of the "
        "whole minisign file (for a signature, the content of the detached .minisig file).",
        text::quoted_as_is(encoded)));
  return decoded;
}

}  // namespace vellomire::updates
