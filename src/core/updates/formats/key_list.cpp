/*
 * Splits the build's key list at semicolons, then decodes and parses each piece as a minisign
 * public-key file; key_for then picks the key whose id matches a signature.
 */
#include "core/updates/formats/key_list.hpp"

#include <algorithm>

#include "core/updates/formats/base64_text.hpp"

namespace vellomire::updates {

Result<std::vector<MinisignPublicKey>> parse_key_list(std::string_view base64_keys) {
  constexpr std::string_view kSeparators = ";";
  std::vector<MinisignPublicKey> keys;
  while (!base64_keys.empty()) {
    // Runs of separators are skipped, so "A;;B;" yields keys from "A" and "B", and the trailing
    // ";" ends the loop here.
    const auto start = base64_keys.find_first_not_of(kSeparators);
    if (start == std::string_view::npos) break;
    base64_keys.remove_prefix(start);
    // With no separator left, find_first_of gives npos and the piece runs to the end of the text.
    const auto end = std::min(base64_keys.find_first_of(kSeparators), base64_keys.size());
    auto text = decode_base64_text(base64_keys.substr(0, end));
    if (!text) return fail(text.error());
    auto key = parse_minisign_public_key(*text);
    if (!key) return fail(key.error());
    keys.push_back(*key);
    base64_keys.remove_prefix(end);
  }
  // No key at all reads as the decoder's refusal of an empty key.
  if (keys.empty()) {
    auto text = decode_base64_text("");
    if (!text) return fail(text.error());
    auto key = parse_minisign_public_key(*text);
    if (!key) return fail(key.error());
    keys.push_back(*key);
  }
  return keys;
}

const MinisignPublicKey& key_for(const std::vector<MinisignPublicKey>& keys,
                                 const MinisignSignature& signature) {
  const auto it = std::find_if(keys.begin(), keys.end(), [&signature](const auto& key) {
    return key.key_id == signature.key_id;
  });
  // The fallback to front() needs a non-empty list; parse_key_list succeeds only with at least one
  // key, since both of its success paths push one.
  return it != keys.end() ? *it : keys.front();
}

}  // namespace vellomire::updates
