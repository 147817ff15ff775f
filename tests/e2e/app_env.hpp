#pragma once
#include <filesystem>
#include <string>

#include "core/settings/build_settings.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::test {

// A private home for one run of the built app: HOME and the XDG folders point into a temporary
// folder, and no display is visible.
struct AppHome {
  TempDir root;

  [[nodiscard]] std::filesystem::path config_dir() const {
    return root.path() / "config" / std::string(build::kAppIdentifier);
  }
  [[nodiscard]] std::filesystem::path log_dir() const {
    return root.path() / "state" / std::string(build::kAppIdentifier);
  }
  [[nodiscard]] std::filesystem::path log_file() const { return log_dir() / "vellomire-desktop.log"; }

  [[nodiscard]] EnvChanges env() const {
    return {{"HOME", root.path().string()},
            {"XDG_CONFIG_HOME", (root.path() / "config").string()},
            {"XDG_STATE_HOME", (root.path() / "state").string()},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
  }
};

inline std::string app_executable() {
  return (std::filesystem::path(VELLOMIRE_BUNDLE_DIR) / "vellomire-desktop").string();
}

}  // namespace vellomire::test
