#pragma once
#include <filesystem>

#include "core/result.hpp"
#include "core/updates/formats/minisign.hpp"

namespace vellomire::updates {

// Checks that `signature` was made with `key` over the file's bytes and that its trusted comment
// is the one the key's owner signed. The hashed form reads the file in chunks, so memory stays
// flat whatever the file's size; the legacy form maps the file.
Result<> verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                              const std::filesystem::path& file);

// The same over bytes held in memory.
Result<> verify_minisign_bytes(const MinisignPublicKey& key, const MinisignSignature& signature,
                               std::string_view bytes);

}  // namespace vellomire::updates
