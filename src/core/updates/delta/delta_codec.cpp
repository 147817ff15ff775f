/*
 * Forwards the two services a delta needs, a content hash and a patch decoder, to the transfer
 * library. Each call first gets that library and passes its error on if the library could not be
 * had.
 */
#include "core/updates/delta/delta_codec.hpp"

#include "core/transfer/functions.hpp"

namespace vellomire::updates::delta {

Result<std::unique_ptr<ContentHash>> new_content_hash() {
  auto library = transfer::functions();
  if (!library) return std::unexpected(library.error());
  return (*library)->new_content_hash();
}

Result<std::unique_ptr<PatchDecoder>> new_patch_decoder(std::span<const std::byte> base,
                                                        std::uint32_t max_window_log) {
  auto library = transfer::functions();
  if (!library) return std::unexpected(library.error());
  return (*library)->new_patch_decoder(base, max_window_log);
}

}  // namespace vellomire::updates::delta
