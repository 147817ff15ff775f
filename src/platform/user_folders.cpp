/*
 * Derives per-user folders from an environment given to it. Each XDG base takes its variable when
 * that holds an absolute path, else a folder under the home. The macOS bases always build on the
 * home. Without a home, only an XDG variable set to an absolute path yields a folder.
 */
#include "platform/user_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace vellomire::platform {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> home_dir(const UserEnvironment& env) {
  // An empty HOME counts as none, so no base is built relative to the current folder.
  if (!env.home || env.home->empty()) return std::nullopt;
  return fs::path(*env.home);
}

// An XDG base directory variable counts only when set to an absolute path.
std::optional<fs::path> xdg_dir(const std::optional<std::string>& value, const UserEnvironment& env,
                                const char* fallback) {
  // A relative or empty value is ignored, not an error: XDG_STATE_HOME="state" gives
  // ~/.local/state.
  if (value && !value->empty() && fs::path(*value).is_absolute()) return fs::path(*value);
  auto home = home_dir(env);
  if (!home) return std::nullopt;
  return *home / fallback;
}

}  // namespace

UserEnvironment UserEnvironment::from_process() {
  UserEnvironment env{env_value("HOME"), env_value("XDG_CONFIG_HOME"), env_value("XDG_STATE_HOME"),
                      env_value("XDG_RUNTIME_DIR"), env_value("XDG_DATA_HOME")};
  // A HOME that is missing or empty falls back to the home in the user database for the real user
  // id.
  if (!env.home || env.home->empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) env.home = pw->pw_dir;
  }
  return env;
}

namespace xdg {
std::optional<fs::path> config_base(const UserEnvironment& env) {
  return xdg_dir(env.xdg_config_home, env, ".config");
}
std::optional<fs::path> log_base(const UserEnvironment& env) {
  return xdg_dir(env.xdg_state_home, env, ".local/state");
}
std::optional<fs::path> data_base(const UserEnvironment& env) {
  return xdg_dir(env.xdg_data_home, env, ".local/share");
}
std::optional<fs::path> runtime_base(const UserEnvironment& env) {
  const auto& value = env.xdg_runtime_dir;
  // There is no home fallback here: a missing runtime folder comes back as none, and callers pick
  // their own place.
  if (value && !value->empty() && fs::path(*value).is_absolute()) return fs::path(*value);
  return std::nullopt;
}
}  // namespace xdg

namespace macos {
std::optional<fs::path> config_base(const UserEnvironment& env) {
  auto home = home_dir(env);
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support";
}
std::optional<fs::path> log_base(const UserEnvironment& env) {
  auto home = home_dir(env);
  if (!home) return std::nullopt;
  return *home / "Library" / "Logs";
}
}  // namespace macos

}  // namespace vellomire::platform
