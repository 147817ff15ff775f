/*
 * Forwards minisign verification, over a file on disk or bytes in memory, to the transfer
 * library's function table. When the library cannot be had, its load error is returned.
 */
#include "core/updates/formats/minisign_verify.hpp"

#include "core/transfer/functions.hpp"

namespace vellomire::updates {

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
  // The in-memory verifier may be absent from the table, and that case fails with its own message.
  if (!(*library)->verify_minisign_bytes) return fail("this build cannot verify signatures");
  return (*library)->verify_minisign_bytes(key, signature, bytes);
}

}  // namespace vellomire::updates
