#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/net/archive.hpp"
#include "core/net/delta.hpp"
#include "core/net/http.hpp"
#include "core/net/signature.hpp"
#include "core/result.hpp"

// The network, signature and archive libraries (libcurl with OpenSSL, libsodium, libarchive)
// and what they bring (GnuTLS, Kerberos, LDAP, libxml2, ICU...) take several times longer to
// load than a whole command-line run. Only an update check or installation and a crash-report
// upload need them, so the code that calls them lives in a module of its own beside the
// executable, opened the first time one of these functions is wanted. The table speaks the
// network floor's types (core/net), so that the updater and the crash reporter above both use
// it and it uses neither. The core's own names (`CurlHttpClient`, `decode_base64`,
// `verify_minisign_file`, `extract_update_archive`, `crash::http_post`) forward to this table.
namespace vellomire::transfer {

struct Functions {
  Result<net::HttpResponseHead> (*http_get)(const net::CurlOptions& options,
                                            const std::atomic<bool>& aborted,
                                            const net::HttpRequest& request, net::HttpSink& sink);
  std::expected<long, net::PostError> (*http_post)(const net::PostRequest& request);
  Result<std::string> (*decode_base64)(std::string_view encoded);
  Result<> (*verify_minisign_file)(const net::MinisignPublicKey& key,
                                   const net::MinisignSignature& signature,
                                   const std::filesystem::path& file);
  Result<net::ArchiveContents> (*list_archive_file)(const std::filesystem::path& archive,
                                                    std::stop_token stop);
  Result<net::ArchiveContents> (*extract_archive_file)(const std::filesystem::path& archive,
                                                       const std::filesystem::path& destination,
                                                       std::stop_token stop);
  Result<net::ArchiveContents> (*extract_archive_memory)(std::span<const std::byte> archive,
                                                         const std::filesystem::path& destination,
                                                         std::stop_token stop);
  std::unique_ptr<net::ContentHash> (*new_content_hash)();
  Result<std::unique_ptr<net::PatchDecoder>> (*new_patch_decoder)(std::span<const std::byte> base,
                                                                  std::uint32_t max_window_log);
  Result<> (*verify_minisign_bytes)(const net::MinisignPublicKey& key,
                                    const net::MinisignSignature& signature,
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
