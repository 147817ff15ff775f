#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/services/self_updater.hpp"
#include "core/services/update_descriptor.hpp"
#include "core/updates/install/archive_extract.hpp"
#include "core/updates/transport/transfer_pool.hpp"

namespace vellomire::updates::delta {

// A delta the release manifest offers from one earlier version: a platform entry's
// "deltas" object holds one under each version it applies to.
struct DeltaOffer {
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
  std::uint64_t size = 0;
};

// The delta from `from_version` in the manifest text of a descriptor, under the first of
// `keys` that has an entry (the entry the check chose). None when that entry offers no deltas
// at all; the reason when it offers some but none from this version, or a malformed one.
Result<std::optional<DeltaOffer>> find_delta_offer(std::string_view manifest,
                                                   const std::vector<std::string>& keys,
                                                   std::string_view from_version);

// The last segment of the URL's path: the file name the signature must name.
std::string url_file_name(std::string_view url);

// Checks the downloaded delta before any of it is read: the key's signature over its bytes,
// and a trusted comment naming the file, the version it produces and the version it applies to.
Result<> verify_delta(std::string_view pubkey_base64, std::string_view signature_base64,
                      const std::filesystem::path& delta_file, std::string_view file_name,
                      std::string_view version, std::string_view from_version);

// Where a delta route works: all inside the installation's private staging folder but the
// installed bundle, which is only read.
struct DeltaStaging {
  std::filesystem::path delta_file;
  std::filesystem::path incoming;
  std::filesystem::path installed;
  std::string user_agent;
  std::vector<std::string> keys;  // the platform keys, in the order the check tried them
  // The checks of an unpacked release (identity, foreign entries), run on the rebuilt bundle.
  std::function<Result<>()> check;
};

struct DeltaOutcome {
  std::optional<ArchiveContents> contents;  // the rebuilt bundle; none: use the full archive
  std::uint64_t received = 0;               // bytes of the delta downloaded
};

// Stages an update through the delta from the running version when the manifest offers one:
// downloads it within its announced size, verifies it, rebuilds the bundle into
// `staging.incoming` and checks it. When it cannot serve, logs one warning with the reason,
// removes what it downloaded and rebuilt, and gives no contents: the caller installs from the
// full archive. `on_chunk` counts the delta's bytes.
boost::asio::awaitable<DeltaOutcome> stage_from_delta(TransferPool& pool, UpdateDescriptor update,
                                                      DeltaStaging staging, ChunkCallback on_chunk);

// The warning's text before the reason.
inline constexpr std::string_view kDeltaFallback =
    "The update's delta cannot be used, installing from the full archive: ";

}  // namespace vellomire::updates::delta
