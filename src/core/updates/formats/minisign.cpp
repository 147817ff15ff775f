/*
 * Parses minisign public-key and signature files from their text and hands verification to the
 * transfer library's function table. Both parsers split the text with lines_of and check the fixed
 * line count and prefixes. They then decode each Base64 line to an exact byte length with
 * decode_exact before copying fixed-size fields out with copy_into.
 */
#include "core/updates/formats/minisign.hpp"

#include <algorithm>
#include <vector>

#include "core/transfer/functions.hpp"
#include "core/updates/formats/base64_text.hpp"

namespace vellomire::updates {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Lines split at "\n" with a "\r" before it dropped, so files written on any system read the
// same. Empty lines at the end (a final newline, an editor's extra one) do not count.
std::vector<std::string_view> lines_of(std::string_view text) {
  // "a\r\nb\n\n" gives ["a", "b"]; an empty line between others is kept and counts toward the line
  // count.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    auto line = text.substr(0, newline);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

Result<std::string> decode_exact(std::string_view line, std::size_t size) {
  auto bytes = decode_base64(line);
  // Any decoder failure and any wrong length give the same kInvalidEncoding message, not the
  // decoder's own.
  if (!bytes || bytes->size() != size) return fail(std::string(kInvalidEncoding));
  return bytes;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& target, std::string_view bytes) {
  // Copies exactly N bytes, so `bytes` must hold at least N; the callers pass slices of buffers
  // whose length decode_exact has already fixed.
  std::copy_n(bytes.begin(), N, reinterpret_cast<char*>(target.data()));
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
  const auto lines = lines_of(file_text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix))
    return fail(std::string(kInvalidEncoding));
  // Two algorithm bytes, an eight-byte key id and a 32-byte key make 42 bytes in all.
  auto bytes = decode_exact(lines[1], 2 + 8 + 32);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string_view raw = *bytes;
  if (raw.substr(0, 2) != "Ed") return fail(std::string(kUnexpectedAlgorithm));
  MinisignPublicKey key;
  copy_into(key.key_id, raw.substr(2, 8));
  copy_into(key.key, raw.substr(10, 32));
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
  const auto lines = lines_of(file_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix))
    return fail(std::string(kInvalidEncoding));
  // 74 bytes: two algorithm bytes, an eight-byte key id and a 64-byte signature. The global
  // signature line decodes to 64 bytes on its own.
  auto bytes = decode_exact(lines[1], 2 + 8 + 64);
  if (!bytes) return std::unexpected(bytes.error());
  auto global = decode_exact(lines[3], 64);
  if (!global) return std::unexpected(global.error());
  const std::string_view raw = *bytes;
  MinisignSignature signature;
  // "Ed" marks a signature over the bytes themselves and "ED" one over their hash; any other pair
  // is refused.
  if (raw.substr(0, 2) == "Ed")
    signature.algorithm = SignatureAlgorithm::Ed;
  else if (raw.substr(0, 2) == "ED")
    signature.algorithm = SignatureAlgorithm::Prehashed;
  else
    return fail(std::string(kUnsupportedAlgorithm));
  copy_into(signature.key_id, raw.substr(2, 8));
  copy_into(signature.signature, raw.substr(10, 64));
  // The comment is kept without its prefix, so comment fields are read from exactly the text the
  // signer wrote after it.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_into(signature.global_signature, *global);
  return signature;
}

Result<> verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                              const std::filesystem::path& file) {
  auto library = transfer::functions();
  if (!library) return std::unexpected(library.error());
  return (*library)->verify_minisign_file(key, signature, file);
}

Result<> verify_minisign_bytes(const MinisignPublicKey& key, const MinisignSignature& signature,
                               std::string_view bytes) {
  auto library = transfer::functions();
  if (!library) return std::unexpected(library.error());
  // The library's table may lack the in-memory verifier, so its presence is checked before the
  // call.
  if (!(*library)->verify_minisign_bytes) return fail("this build cannot verify signatures");
  return (*library)->verify_minisign_bytes(key, signature, bytes);
}

}  // namespace vellomire::updates
