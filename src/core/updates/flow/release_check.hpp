#pragma once
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/updates/flow/update_descriptor.hpp"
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
};

// Whether `manifest` offers an update to `current_version`, and the entry that fits this
// platform; fails with the "None of the fallback platforms" message when no entry fits, also
// when the version is not newer.
Result<std::optional<UpdateDescriptor>> decide_update(const ReleaseManifest& manifest,
                                                      const nlohmann::json& received,
                                                      const CheckSettings& settings);

// Asks each endpoint in turn for the release manifest until one gives a readable one.
boost::asio::awaitable<Result<std::optional<UpdateDescriptor>>> check_endpoints(
    TransferPool& pool, CheckSettings settings);

// The headers of the updater's requests: Accept as given, User-Agent.
std::vector<HttpHeader> updater_headers(std::string_view accept, std::string_view user_agent);

}  // namespace vellomire::updates
