#pragma once
#include "core/transfer/functions.hpp"

// The functions that call the libraries themselves. They are built into the module and into the
// library that tests and tools link, never into the app's executable; everything else reaches
// them through the table (functions.hpp), under the core's own names.
namespace vellomire::transfer {

// The table of the functions below, with libcurl made ready before the first transfer.
const Functions& library_functions();

Result<net::HttpResponseHead> curl_get(const net::CurlOptions& options,
                                       const std::atomic<bool>& aborted,
                                       const net::HttpRequest& request, net::HttpSink& sink);
std::expected<long, net::PostError> curl_post(const net::PostRequest& request);
Result<std::string> sodium_decode_base64(std::string_view encoded);
Result<> sodium_verify_minisign_file(const net::MinisignPublicKey& key,
                                     const net::MinisignSignature& signature,
                                     const std::filesystem::path& file);
Result<> sodium_verify_minisign_bytes(const net::MinisignPublicKey& key,
                                      const net::MinisignSignature& signature,
                                      std::string_view bytes);
Result<net::ArchiveContents> libarchive_list_file(const std::filesystem::path& archive,
                                                  std::stop_token stop);
Result<net::ArchiveContents> libarchive_extract_file(const std::filesystem::path& archive,
                                                     const std::filesystem::path& destination,
                                                     std::stop_token stop);
Result<net::ArchiveContents> libarchive_extract_memory(std::span<const std::byte> archive,
                                                       const std::filesystem::path& destination,
                                                       std::stop_token stop);

std::unique_ptr<net::ContentHash> sodium_content_hash();
Result<std::unique_ptr<net::PatchDecoder>> zstd_patch_decoder(std::span<const std::byte> base,
                                                              std::uint32_t max_window_log);

}  // namespace vellomire::transfer
