#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// A minisign key and signature as the signature library's functions
// (core/transfer/functions.hpp) check them, with the verifier's messages.
namespace vellomire::net {

// The verifier's own messages, which callers and users match on.
inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnexpectedAlgorithm = "Unexpected signature algorithm";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kWrongKey =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";

using KeyId = std::array<std::uint8_t, 8>;

// A minisign public key: algorithm "Ed", key id, Ed25519 key.
struct MinisignPublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class SignatureAlgorithm {
  Ed,        // "Ed": Ed25519 over the file itself (minisign's legacy form)
  Prehashed  // "ED": Ed25519 over the BLAKE2b-512 hash of the file (minisign's default)
};

// A minisign detached signature file.
struct MinisignSignature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

}  // namespace vellomire::net
