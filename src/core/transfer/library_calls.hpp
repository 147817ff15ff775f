#pragma once
#include "core/transfer/functions.hpp"

// The functions that call the libraries themselves. They are built into the module and into the
// library that tests and tools link, never into the app's executable; everything else reaches
// them through the table (functions.hpp), under the core's own names.
namespace vellomire::transfer {

// The table of the functions below, with libcurl made ready before the first transfer.
const Functions& library_functions();

Result<updates::HttpResponseHead> curl_get(const updates::CurlOptions& options,
                                           const std::atomic<bool>& aborted,
                                           const updates::HttpRequest& request,
                                           updates::HttpSink& sink);
std::expected<long, crash::PostError> curl_post(const crash::PostRequest& request);
Result<std::string> sodium_decode_base64(std::string_view encoded);
Result<> sodium_verify_minisign_file(const updates::MinisignPublicKey& key,
                                     const updates::MinisignSignature& signature,
                                     const std::filesystem::path& file);
Result<> sodium_verify_minisign_bytes(const updates::MinisignPublicKey& key,
                                      const updates::MinisignSignature& signature,
                                      std::string_view bytes);
Result<updates::ArchiveContents> libarchive_list_file(const std::filesystem::path& archive,
                                                      std::stop_token stop);
Result<updates::ArchiveContents> libarchive_extract_file(const std::filesystem::path& archive,
                                                         const std::filesystem::path& destination,
                                                         std::stop_token stop);
Result<updates::ArchiveContents> libarchive_extract_memory(std::span<const std::byte> archive,
                                                           const std::filesystem::path& destination,
                                                           std::stop_token stop);

std::unique_ptr<updates::delta::ContentHash> sodium_content_hash();
Result<std::unique_ptr<updates::delta::PatchDecoder>> zstd_patch_decoder(
    std::span<const std::byte> base, std::uint32_t max_window_log);

}  // namespace vellomire::transfer
