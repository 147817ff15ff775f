#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vellomire::updates {

// What the self-updater needs at download time, as it stood when the update was found.
struct UpdaterSnapshot {
  std::string pubkey;  // Base64 of the minisign public-key file
};

// An available update as the release manifest describes it for this platform. It carries the
// archive URL and signature of the manifest it came from, so a newer manifest published between
// the check and the installation is not seen by that installation.
struct UpdateDescriptor {
  std::string version;          // the manifest's version as text, leading "v"s removed
  std::string current_version;  // the running version
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339, as received
  std::string url;                      // the chosen platform entry's archive URL
  std::string signature;                // Base64 of the minisign signature file
  double rollout = 1.0;  // the share of installations the release is offered to, in (0, 1]
  // The manifest as received, as text: never a parsed document, so that passing the
  // descriptor on never walks a hostile one.
  std::string raw_manifest;
  UpdaterSnapshot settings;
};

}  // namespace vellomire::updates
