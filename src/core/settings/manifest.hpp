#pragma once
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings/semver.hpp"

namespace vellomire::settings {

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const unsigned char> rgba;
};

// A window the shell would open. The app has none; the type exists so the list can be empty.
struct WindowConfig {
  std::string label;
};

// The application's compiled-in settings: who it is, what its package holds, and the settings
// of the two services configured by data (command line, self-updater). Built once at start-up,
// never read from disk, never changed.
struct Manifest {
  std::string product_name;
  SemVer app_version;
  std::string app_identifier;
  // Host name (optionally :port) of the release server that every update check asks.
  std::string release_host;
  std::vector<std::string> package_icons;
  std::vector<std::string> shipped_executables;
  std::vector<WindowConfig> windows;
  std::optional<std::string> status_bar_icon;
  std::optional<std::string> content_security_policy;
  std::map<std::string, std::string> web_assets;
  bool global_script_interface = true;
  std::map<std::string, nlohmann::json> service_settings;
  PackageInfo package;
  RgbaImage default_icon;

  // The settings of one service, or nullptr when the service has none.
  [[nodiscard]] const nlohmann::json* settings_for(const std::string& service) const;
};

Manifest make_manifest();

// How a fatal failure is reported (the crash reporter's report_fatal_error): under a kind that
// tells failures apart, with its message.
using FatalReport = void (*)(std::string_view kind, std::string_view message);

// Builds the manifest on its own thread with an 8 MiB stack, as start-up does. An exception
// while building it is reported through `report_fatal` (when given) and ends the process.
// Fails with "unable to create thread with 8MiB stack" when that thread cannot be made.
std::optional<Manifest> make_manifest_on_large_stack(std::string* error,
                                                     FatalReport report_fatal = nullptr);

}  // namespace vellomire::settings
