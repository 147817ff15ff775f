#pragma once
#include <string>
#include <vector>

namespace vellomire::updates {

// The system an update must fit: what the release manifest's platform keys and the endpoint
// variables are made of. The running build's value is picked by the platform layer.
struct UpdateTarget {
  std::string os;           // "darwin", "linux"
  std::string arch;         // "aarch64", "x86_64"
  std::string bundle_type;  // "app"
};

// The keys tried in the release manifest's "platforms", in order: with the package kind, then
// without ("linux-x86_64-app", "linux-x86_64").
std::vector<std::string> platform_keys(const UpdateTarget& target);

// The keys as the "none found" message lists them: ["a", "b"].
std::string key_list_text(const std::vector<std::string>& keys);

}  // namespace vellomire::updates
