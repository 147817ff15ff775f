#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vellomire::platform {

// The variables that name a display, read once so that tests can pass their own.
struct DisplayEnvironment {
  std::optional<std::string> display;          // DISPLAY
  std::optional<std::string> wayland_display;  // WAYLAND_DISPLAY
  std::optional<std::string> runtime_dir;      // XDG_RUNTIME_DIR
  std::optional<std::string> session_type;     // XDG_SESSION_TYPE
  std::optional<std::string> qt_platform;      // QT_QPA_PLATFORM, a choice made by the user

  static DisplayEnvironment from_process();
};

// Whether a display really opens. Qt aborts the process when the platform it starts with
// cannot open its display, and offers no way to ask first; these ask.
struct DisplayProbes {
  std::function<bool(const std::string& display)> x_server_answers;
  std::function<bool(const std::filesystem::path& socket)> wayland_socket_answers;
  std::function<bool()> wayland_plugin_installed;
};

struct DisplayChoice {
  // The Qt platform to start with: "xcb", "wayland", the user's own choice, or "offscreen".
  std::string qt_platform;
  // No display can be opened: no tray icon, the server is supervised all the same.
  bool headless = false;
};

// Picks the platform before the Qt application is made. X or Wayland, in the order the session
// prefers (Wayland first in a Wayland session), each only when its display answers; the
// offscreen platform when neither does. A user's own QT_QPA_PLATFORM is kept, but one naming X
// or Wayland is checked like the others.
DisplayChoice choose_display(const DisplayEnvironment& env, const DisplayProbes& probes);

// $WAYLAND_DISPLAY when it is a path, else $XDG_RUNTIME_DIR/$WAYLAND_DISPLAY; none without them.
std::optional<std::filesystem::path> wayland_socket_path(const DisplayEnvironment& env);

// A Unix stream socket at `path` that accepts a connection.
bool unix_socket_answers(const std::filesystem::path& path);
// An X server at `display` that completes the connection set-up, waiting at most a few seconds.
// The X client library is loaded for it only when asked: a start without DISPLAY never maps it.
bool x_server_answers(const std::string& display);

// After Qt has read QT_QPA_PLATFORM: the user's own value back, or none, so that the server and
// the browser inherit the user's environment rather than the platform picked for Qt.
void restore_user_qt_platform(const DisplayEnvironment& env);

// The X and Wayland socket probes on this machine, each display asked at most once however
// often the answer is wanted: start-up asks before it decides whether to load the shell, and the
// shell asks again, knowing which Qt plugins exist. The plugin check is left empty for the
// caller to fill.
DisplayProbes system_display_probes();

}  // namespace vellomire::platform
