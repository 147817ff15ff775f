#pragma once
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/settings/semver.hpp"

namespace vellomire::updates {

// Where the update archive for one platform lies and the signature that vouches for it.
struct PlatformEntry {
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
};

// The release server's description of its latest release on a channel.
struct ReleaseManifest {
  settings::SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339, as received
  // Entries by platform key. Without "platforms" the manifest has one entry for every platform.
  std::map<std::string, PlatformEntry> platforms;
  std::optional<PlatformEntry> any_platform;

  [[nodiscard]] const PlatformEntry* entry_for(const std::string& key) const;
};

// A response body read as JSON, with the first key that an object of it gave twice (JSON
// readers keep only one of them, so the reader notes it while parsing).
struct ResponseJson {
  nlohmann::json value;
  std::optional<std::string> duplicate_key;
};

// Fails with "error decoding response body: " and the JSON reader's message when the body is
// not JSON.
Result<ResponseJson> parse_response_json(std::string_view body);

// The manifest in `response`, or the reason it is unusable: a missing or malformed version,
// a bad "pub_date", a platform entry or single-platform form without "url" or "signature",
// a URL that is not absolute, a key given twice anywhere.
Result<ReleaseManifest> read_release_manifest(const ResponseJson& response);

// Both steps at once, for callers that hold the body text.
Result<ReleaseManifest> read_release_manifest(std::string_view body);

// The manifest as the debug log shows it, one line.
std::string describe(const ReleaseManifest& manifest);

}  // namespace vellomire::updates
