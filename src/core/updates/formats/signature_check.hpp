#pragma once
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace vellomire::updates {

// Verifies a downloaded update archive before anything is installed: the public key and the
// signature are Base64 forms of minisign files, the signature must be the key's over the
// archive's bytes, and a "version:" field in its trusted comment must name the announced
// version. Reads the archive only; nothing else on disk is touched.
Result<> verify_update_archive(std::string_view pubkey_base64, std::string_view signature_base64,
                               const std::filesystem::path& archive,
                               std::string_view announced_version);

}  // namespace vellomire::updates
