// The library calls each fuzz target reaches, linked in under the table the core's forwarders
// use; the rest (libcurl's above all) stay out of this build.
#include "core/transfer/library_calls.hpp"

namespace vellomire::transfer {

Result<const Functions*> functions() {
  static const Functions table = [] {
    Functions reached{};
#if defined(VELLOMIRE_FUZZ_SODIUM)
    reached.decode_base64 = sodium_decode_base64;
#endif
#if defined(VELLOMIRE_FUZZ_LIBARCHIVE)
    reached.list_archive_file = libarchive_list_file;
    reached.extract_archive_file = libarchive_extract_file;
    reached.extract_archive_memory = libarchive_extract_memory;
#endif
#if defined(VELLOMIRE_FUZZ_DELTA)
    reached.new_content_hash = sodium_content_hash;
    reached.new_patch_decoder = zstd_patch_decoder;
#endif
    return reached;
  }();
  return &table;
}

}  // namespace vellomire::transfer
