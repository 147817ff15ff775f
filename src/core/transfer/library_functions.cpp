#include <curl/curl.h>

#include "core/transfer/library_calls.hpp"

namespace vellomire::transfer {

const Functions& library_functions() {
  // Made once, by whichever thread comes first while the others wait: libcurl's global set-up
  // (OpenSSL's with it) is done before any transfer, whoever asks first.
  static const Functions table = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return Functions{curl_get,
                     curl_post,
                     sodium_decode_base64,
                     sodium_verify_minisign_file,
                     libarchive_list_file,
                     libarchive_extract_file,
                     libarchive_extract_memory,
                     sodium_content_hash,
                     zstd_patch_decoder,
                     sodium_verify_minisign_bytes};
  }();
  return table;
}

}  // namespace vellomire::transfer
