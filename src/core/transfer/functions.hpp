#pragma once
#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/crash/http_post.hpp"
#include "core/result.hpp"
#include "core/updates/delta/delta_codec.hpp"
#include "core/updates/formats/minisign.hpp"
#include "core/updates/install/archive_extract.hpp"
#include "core/updates/transport/curl_http_client.hpp"

// The network, signature and archive libraries (libcurl with OpenSSL, libsodium, libarchive)
// and what they bring (GnuTLS, Kerberos, LDAP, libxml2, ICU...) take several times longer to
// load than a whole command-line run. Only an update check or installation and a crash-report
// upload need them, so the code that calls them lives in a module of its own beside the
// executable, opened the first time one of these functions is wanted. The core's own names
// (`CurlHttpClient`, `decode_base64`, `verify_minisign_file`, `extract_update_archive`,
// `crash::http_post`) forward to this table.
namespace vellomire::transfer {

struct Functions {
  Result<updates::HttpResponseHead> (*http_get)(const updates::CurlOptions& options,
                                                const std::atomic<bool>& aborted,
                                                const updates::HttpRequest& request,
                                                updates::HttpSink& sink);
  std::expected<long, crash::PostError> (*http_post)(const crash::PostRequest& request);
  Result<std::string> (*decode_base64)(std::string_view encoded);
  Result<> (*verify_minisign_file)(const updates::MinisignPublicKey& key,
                                   const updates::MinisignSignature& signature,
                                   const std::filesystem::path& file);
  Result<updates::ArchiveContents> (*list_archive_file)(const std::filesystem::path& archive,
                                                        std::stop_token stop);
  Result<updates::ArchiveContents> (*extract_archive_file)(const std::filesystem::path& archive,
                                                           const std::filesystem::path& destination,
                                                           std::stop_token stop);
  Result<updates::ArchiveContents> (*extract_archive_memory)(
      std::span<const std::byte> archive, const std::filesystem::path& destination,
      std::stop_token stop);
  std::unique_ptr<updates::delta::ContentHash> (*new_content_hash)();
  Result<std::unique_ptr<updates::delta::PatchDecoder>> (*new_patch_decoder)(
      std::span<const std::byte> base, std::uint32_t max_window_log);
  Result<> (*verify_minisign_bytes)(const updates::MinisignPublicKey& key,
                                    const updates::MinisignSignature& signature,
                                    std::string_view bytes);
};

// The module's one exported function: it hands out the table of the functions inside.
inline constexpr const char* kModuleEntryName = "vellomire_transfer_functions";
using ModuleEntry = const Functions* (*)();

// Where the forwarders find the functions. The binary decides by what it links: the app's
// executable opens the module beside itself at the first call (a failure is that call's
// failure and the next call tries again); tests and tools link the functions themselves.
Result<const Functions*> functions();

// Opens the module file at `path` with every symbol bound at once, so that a module that does
// not fit this executable fails here with the loader's reason, never halfway through a transfer.
// Stays loaded for the rest of the process.
Result<const Functions*> open_module(const std::filesystem::path& path);

// The start of every message of a module that cannot be opened.
inline constexpr std::string_view kCannotLoad = "cannot load the network and archive libraries: ";

}  // namespace vellomire::transfer
