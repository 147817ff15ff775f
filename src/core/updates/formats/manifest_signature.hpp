#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vellomire::updates {

// A release manifest may come with a minisign signature beside it (the manifest's URL with
// ".minisig" appended). Its trusted comment binds the manifest to its channel and to a time after
// which it is no longer taken, as TAB-separated fields "channel:<name>" and
// "expires:<RFC 3339 time>": whoever answers for the release host can then neither pass one
// channel's manifest off as another's nor keep installations on an old release for good.
inline constexpr std::string_view kManifestSignatureSuffix = ".minisig";

// The channel a manifest URL asks for: the last path segment without ".json"
// ("https://host/channels/stable.json" gives "stable"); the whole segment without that ending.
std::string manifest_channel_of(std::string_view url);

// An RFC 3339 time as a point in time, in whole seconds (the clock's own ticks would not reach
// past 2262); none when it is not one.
std::optional<std::chrono::sys_seconds> parse_rfc3339(std::string_view text);

// Checks `manifest` (the body exactly as received) against the signature file's text with the
// build's keys (key_list.hpp), then the trusted comment: it must name `channel` and an expiry
// that `now` has not reached. Fails with "the release manifest expired on ..." and the like.
Result<> check_manifest_signature(std::string_view keys_base64, std::string_view signature_text,
                                  std::string_view manifest, std::string_view channel,
                                  std::chrono::system_clock::time_point now);

}  // namespace vellomire::updates
