#pragma once
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vellomire::prefs {

struct KnownFeature {
  std::string_view name;
  std::string_view env_var;
};

// The experimental features the server knows, in the order the launch asks for them.
inline constexpr std::array<KnownFeature, 2> kKnownFeatures{{
    {"mcp", "VELLOMIRE_EXPERIMENTAL_MCP"},
    {"red-control", "VELLOMIRE_EXPERIMENTAL_RED_CONTROL"},
}};

// The release channel and experimental-feature files in the configuration folder
// (<config base>/<identifier>). Written only from the command line; the app only reads them.
class Preferences {
 public:
  // `config_base` is the platform's per-user configuration folder, none when it has none.
  Preferences(std::optional<std::filesystem::path> config_base, std::string identifier);

  [[nodiscard]] std::optional<std::filesystem::path> release_channel_file_path() const;
  // "stable" or "canary"; every problem gives "stable".
  [[nodiscard]] std::string read_release_channel() const;
  // Writes the name as it is (the command line only offers stable and canary).
  [[nodiscard]] Result<std::filesystem::path> write_release_channel(std::string_view channel) const;

  // None for a name outside [A-Za-z0-9_-]+, checked before any path is built.
  [[nodiscard]] std::optional<std::filesystem::path> experimental_feature_file_path(
      std::string_view name) const;
  [[nodiscard]] bool is_experimental_feature_enabled(std::string_view name) const;
  [[nodiscard]] Result<std::filesystem::path> write_experimental_feature(
      std::string_view name, std::string_view value) const;

 private:
  std::optional<std::filesystem::path> config_base_;
  std::string identifier_;
};

}  // namespace vellomire::prefs
