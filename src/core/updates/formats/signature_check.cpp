/*
 * Verifies an update archive in a fixed chain: key list, signature text, parsed signature, the
 * signature over the archive's bytes, then the signed version. Each step stops the chain with its
 * own error.
 */
#include "core/updates/formats/signature_check.hpp"

#include "core/updates/formats/base64_text.hpp"
#include "core/updates/formats/key_list.hpp"
#include "core/updates/formats/minisign.hpp"
#include "core/updates/formats/trusted_comment.hpp"

namespace vellomire::updates {

Result<> verify_update_archive(std::string_view pubkey_base64, std::string_view signature_base64,
                               const std::filesystem::path& archive,
                               std::string_view announced_version) {
  auto keys = parse_key_list(pubkey_base64);
  if (!keys) return std::unexpected(keys.error());
  auto signature_text = decode_base64_text(signature_base64);
  if (!signature_text) return std::unexpected(signature_text.error());
  auto signature = parse_minisign_signature(*signature_text);
  if (!signature) return std::unexpected(signature.error());
  // The trusted comment's version is compared only after the archive's signature has verified with
  // the key key_for picks.
  if (auto verified = verify_minisign_file(key_for(*keys, *signature), *signature, archive);
      !verified)
    return verified;
  return check_signed_version(signature->trusted_comment, announced_version);
}

}  // namespace vellomire::updates
