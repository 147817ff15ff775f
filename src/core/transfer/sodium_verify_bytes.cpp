/*
 * Checks a minisign-style signature on bytes held in memory, in the same two steps as the file
 * check, with the prehashed case hashing the whole buffer in one call.
 */
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "core/transfer/library_calls.hpp"

namespace vellomire::transfer {

// The same check as sodium_verify_minisign_file, for a few kilobytes held in memory (a release
// manifest).
Result<> sodium_verify_minisign_bytes(const net::MinisignPublicKey& key,
                                      const net::MinisignSignature& signature,
                                      std::string_view bytes) {
  if (sodium_init() < 0) return fail("Failed to initialise libsodium");
  // Mismatched key IDs fail before any hashing.
  if (key.key_id != signature.key_id) return fail(std::string(net::kWrongKey));
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  const bool prehashed = signature.algorithm == net::SignatureAlgorithm::Prehashed;
  // Unkeyed BLAKE2b at its largest, 64 bytes; without prehashing the bytes themselves are the
  // message and the hash stays unused.
  if (prehashed) crypto_generichash(hash.data(), hash.size(), data, bytes.size(), nullptr, 0);
  const unsigned char* message = prehashed ? hash.data() : data;
  const unsigned long long length = prehashed ? hash.size() : bytes.size();
  if (crypto_sign_verify_detached(signature.signature.data(), message, length, key.key.data()) != 0)
    return fail(std::string(net::kVerificationFailed));
  // The trusted comment is signed together with the signature it accompanies.
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  // Checked only once the content signature has passed; a bad content signature and a bad comment
  // give the same message.
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0)
    return fail(std::string(net::kVerificationFailed));
  return {};
}

}  // namespace vellomire::transfer
