#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/net/signature.hpp"
#include "core/result.hpp"

namespace vellomire::updates {

// The key, the signature and the verifier's messages are the network floor's (core/net),
// shared with the signature library's functions.
using net::KeyId;
using net::kInvalidEncoding;
using net::kUnexpectedAlgorithm;
using net::kUnsupportedAlgorithm;
using net::kVerificationFailed;
using net::kWrongKey;
using net::MinisignPublicKey;
using net::MinisignSignature;
using net::SignatureAlgorithm;

// The text of a public-key file: an untrusted comment line, then the Base64 key line.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);

// The text of a signature file: untrusted comment, signature, trusted comment and global
// signature lines.
Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// Checks that `signature` was made with `key` over the file's bytes and that its trusted comment
// is the one the key's owner signed. The hashed form reads the file in chunks, so memory stays
// flat whatever the file's size; the legacy form maps the file.
Result<> verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                              const std::filesystem::path& file);

// The same over bytes held in memory.
Result<> verify_minisign_bytes(const MinisignPublicKey& key, const MinisignSignature& signature,
                               std::string_view bytes);

}  // namespace vellomire::updates
