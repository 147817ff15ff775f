#pragma once
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/updates/formats/minisign.hpp"

namespace vellomire::updates {

// The build's public keys: one or more Base64 forms of minisign public-key files, separated by
// ";" (a CMake list). A signature by any of them is valid, so a publisher can move
// to a new key once every installation has a build that trusts it.
Result<std::vector<MinisignPublicKey>> parse_key_list(std::string_view base64_keys);

// The key of the list that made `signature` (by its key id); the first key when none did, so
// that the verifier names the mismatch.
const MinisignPublicKey& key_for(const std::vector<MinisignPublicKey>& keys,
                                 const MinisignSignature& signature);

}  // namespace vellomire::updates
