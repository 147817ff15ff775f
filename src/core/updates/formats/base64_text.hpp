#pragma once
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vellomire::updates {

// Standard Base64 (RFC 4648 alphabet, padded), decoded strictly: nothing before or after the
// encoded text, no whitespace, no stray bits. Fails with a message naming the first bad symbol.
Result<std::string> decode_base64(std::string_view encoded);

// Decodes Base64 that must hold text (UTF-8), such as a minisign key or signature file. Text
// that is not Base64 fails with the decoder's message; bytes that are not text fail with a
// message that quotes the input and asks for the Base64 form of the file.
Result<std::string> decode_base64_text(std::string_view encoded);

}  // namespace vellomire::updates
