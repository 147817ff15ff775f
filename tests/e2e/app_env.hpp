#pragma once
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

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

// Children of this process get a network namespace of their own with loopback up, so every run
// finds port 8030 free and no host beyond it. Where that is not permitted the runs share the
// machine's network, and an app whose port is taken waits and takes another, only slower.
inline void use_private_network() {
  static const bool done = [] {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    ::ioctl(s, SIOCGIFFLAGS, &request);
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    const bool up = ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
    ::close(s);
    return up;
  }();
  (void)done;
}

inline std::string app_executable() {
  return (std::filesystem::path(VELLOMIRE_BUNDLE_DIR) / "vellomire-desktop").string();
}

// The Qt shell module that the executable loads beside itself for the tray app.
inline std::filesystem::path shell_module() {
  return std::filesystem::path(VELLOMIRE_BUNDLE_DIR) / VELLOMIRE_SHELL_MODULE;
}

// The module the executable opens beside itself for update checks and crash-report uploads.
inline std::filesystem::path transfer_module() {
  return std::filesystem::path(VELLOMIRE_BUNDLE_DIR) / VELLOMIRE_TRANSFER_MODULE;
}

// A bundle of the home's own holding a copy of `executable` and of the named files beside it.
// The copied executable's path.
inline std::filesystem::path bundle_of(const AppHome& home, const std::filesystem::path& executable,
                                       const std::vector<std::string>& beside) {
  const auto folder = home.root.path() / "bundle";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(executable, folder / "vellomire-desktop");
  for (const auto& name : beside)
    std::filesystem::copy_file(executable.parent_path() / name, folder / name);
  return folder / "vellomire-desktop";
}

// A bundle of the home's own holding a copy of `executable`, the transfer module and, when
// asked, the shell module that lie beside it: no server. The copied executable's path.
inline std::filesystem::path bundle_without_server(const AppHome& home,
                                                   const std::filesystem::path& executable,
                                                   bool with_shell = true) {
  std::vector<std::string> beside{VELLOMIRE_TRANSFER_MODULE};
  if (with_shell) beside.emplace_back(VELLOMIRE_SHELL_MODULE);
  return bundle_of(home, executable, beside);
}

}  // namespace vellomire::test
