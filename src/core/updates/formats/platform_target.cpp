/*
 * Builds the manifest's platform keys from a target, most specific first, and formats a key list
 * for messages.
 */
#include "core/updates/formats/platform_target.hpp"

namespace vellomire::updates {

std::vector<std::string> platform_keys(const UpdateTarget& target) {
  std::string base = target.os + "-" + target.arch;
  return {base + "-" + target.bundle_type, base};
}

std::string key_list_text(const std::vector<std::string>& keys) {
  std::string text = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) text += ", ";
    text += "\"" + keys[i] + "\"";
  }
  // An empty list gives "[]".
  return text + "]";
}

}  // namespace vellomire::updates
