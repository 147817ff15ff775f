#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace vellomire::platform {

// The environment values per-user folders derive from, read once so tests can inject them.
struct UserEnvironment {
  // Tables of environments may leave out the variables they do not need.
  std::optional<std::string> home = {};
  std::optional<std::string> xdg_config_home = {};
  std::optional<std::string> xdg_state_home = {};
  std::optional<std::string> xdg_runtime_dir = {};
  std::optional<std::string> xdg_data_home = {};

  static UserEnvironment from_process();
};

// Linux and other freedesktop systems.
namespace xdg {
// $XDG_CONFIG_HOME, else ~/.config
std::optional<std::filesystem::path> config_base(const UserEnvironment& env);
// $XDG_STATE_HOME, else ~/.local/state
std::optional<std::filesystem::path> log_base(const UserEnvironment& env);
// $XDG_DATA_HOME, else ~/.local/share
std::optional<std::filesystem::path> data_base(const UserEnvironment& env);
// $XDG_RUNTIME_DIR when set to an absolute path; no fallback (the variable is the only source).
std::optional<std::filesystem::path> runtime_base(const UserEnvironment& env);
}  // namespace xdg

namespace macos {
// ~/Library/Application Support
std::optional<std::filesystem::path> config_base(const UserEnvironment& env);
// ~/Library/Logs
std::optional<std::filesystem::path> log_base(const UserEnvironment& env);
}  // namespace macos

// The folders of the platform this build is for.
std::optional<std::filesystem::path> config_base(const UserEnvironment& env);
std::optional<std::filesystem::path> log_base(const UserEnvironment& env);

}  // namespace vellomire::platform
