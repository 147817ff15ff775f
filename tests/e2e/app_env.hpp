#pragma once
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "core/settings/build_settings.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::test {

// A private home for one run of the built app: HOME and the XDG folders point into a temporary
// folder, and no display is visible. The runtime folder is private too, so apps of parallel
// tests never meet as instances of one user.
struct AppHome {
  TempDir root;

  AppHome() { std::filesystem::create_directory(runtime_dir()); }

  [[nodiscard]] std::filesystem::path runtime_dir() const { return root.path() / "runtime"; }
  [[nodiscard]] std::filesystem::path socket_file() const {
    return runtime_dir() / std::string(build::kAppIdentifier) / "instance.sock";
  }

  [[nodiscard]] std::filesystem::path config_dir() const {
    return root.path() / "config" / std::string(build::kAppIdentifier);
  }
  [[nodiscard]] std::filesystem::path log_dir() const {
    return root.path() / "state" / std::string(build::kAppIdentifier);
  }
  [[nodiscard]] std::filesystem::path log_file() const {
    return log_dir() / "vellomire-desktop.log";
  }

  [[nodiscard]] EnvChanges env() const {
    return {{"HOME", root.path().string()},
            {"XDG_CONFIG_HOME", (root.path() / "config").string()},
            {"XDG_STATE_HOME", (root.path() / "state").string()},
            {"XDG_RUNTIME_DIR", runtime_dir().string()},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
  }
};

// How long a test waits for the app's server to start: a loaded machine can be slow.
inline constexpr std::chrono::seconds kStartUp{60};

// The record of a server that answered its first health check.
inline const std::string kStarted = "[INFO][sidecar] Vellomire server started successfully";

// A record's time stamp, as a regular expression.
inline const std::string kStamp = R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\])";

// `s` as a regular expression that matches it literally.
inline std::string escape_regex(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

inline std::string app_executable() {
  return (std::filesystem::path(VELLOMIRE_BUNDLE_DIR) / "vellomire-desktop").string();
}

// The Qt shell module that the executable loads beside itself for the tray app.
inline std::filesystem::path shell_module() {
  return std::filesystem::path(VELLOMIRE_BUNDLE_DIR) / VELLOMIRE_SHELL_MODULE;
}

// A bundle of the home's own holding a copy of `executable` and, when asked, the shell module
// that lies beside it: no server. The copied executable's path.
inline std::filesystem::path bundle_without_server(const AppHome& home,
                                                   const std::filesystem::path& executable,
                                                   bool with_shell = true) {
  const auto folder = home.root.path() / "bundle";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(executable, folder / "vellomire-desktop");
  if (with_shell) {
    std::filesystem::copy_file(executable.parent_path() / VELLOMIRE_SHELL_MODULE,
                               folder / VELLOMIRE_SHELL_MODULE);
  }
  return folder / "vellomire-desktop";
}

}  // namespace vellomire::test
