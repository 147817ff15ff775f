#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/services/update_descriptor.hpp"
#include "core/services/update_timings.hpp"
#include "core/updates/formats/platform_target.hpp"
#include "core/updates/formats/release_manifest.hpp"
#include "core/updates/transport/transfer_pool.hpp"

namespace vellomire::updates {

// Records of the self-updater go under a target of their own, apart from the app's "updater"
// records about checks and installations.
inline constexpr std::string_view kSelfUpdaterTarget = "vellomire_updater";

inline constexpr std::string_view kNoValidReleaseMessage =
    "Could not fetch a valid release JSON from the remote";

// What one check needs: endpoints already accepted by read_endpoint.
struct CheckSettings {
  std::vector<std::string> endpoints;
  UpdateTarget target;
  std::string current_version;
  std::string pubkey;
  std::string user_agent;
  // From the first request to the answer; tests shorten it.
  std::chrono::milliseconds deadline = kCheckDeadline;
  // Takes a manifest only with a signature beside it by one of `pubkey`'s keys, for its channel
  // and not expired (formats/manifest_signature.hpp).
  bool require_signed_manifest = false;
};

// The check's failure when its deadline passed: "the update check did not finish within 60s".
std::string check_deadline_message(std::chrono::milliseconds deadline);

// The check's failure when the updater stopped while it read a manifest (the app quits).
inline constexpr std::string_view kCheckStoppedMessage = "the update check was stopped";

// Whether `manifest` offers an update to `current_version`, and the entry that fits this
// platform; fails with the "None of the fallback platforms" message when no entry fits, also
// when the version is not newer. `received` is the manifest's text, kept in the descriptor.
Result<std::optional<UpdateDescriptor>> decide_update(const ReleaseManifest& manifest,
                                                      std::string_view received,
                                                      const CheckSettings& settings);

// Asks each endpoint in turn for the release manifest until one gives a readable one, within
// settings.deadline. Manifests are read on the pool, and give way when the pool stops.
boost::asio::awaitable<Result<std::optional<UpdateDescriptor>>> check_endpoints(
    TransferPool& pool, CheckSettings settings);

}  // namespace vellomire::updates
