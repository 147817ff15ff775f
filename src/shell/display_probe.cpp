/*
 * Picks the Qt platform plugin the shell starts with. It reads the environment and probes whether
 * an X server or a Wayland compositor answers, and falls back to the offscreen platform when
 * nothing does. DisplayEnvironment captures the variables once, and choose_display works only on
 * that snapshot and on the DisplayProbes it is given, so the caller can replace every probe.
 * system_display_probes supplies the real probes, and restore_user_qt_platform puts
 * QT_QPA_PLATFORM back to the captured value.
 */
#include "shell/display_probe.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QString>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/unique_fd.hpp"

#ifdef VELLOMIRE_HAVE_XCB
#include <xcb/xcb.h>
#endif

namespace vellomire::shell {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and a variable set to the empty string both count as absent.
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

bool set(const std::optional<std::string>& value) {
  return value && !value->empty();
}

bool names(const std::string& platform, std::string_view name) {
  // "xcb" or "xcb:option=value"
  return platform == name || platform.starts_with(std::string(name) + ":");
}

bool x_opens(const DisplayEnvironment& env, const DisplayProbes& probes) {
  return set(env.display) && probes.x_server_answers(*env.display);
}

bool wayland_opens(const DisplayEnvironment& env, const DisplayProbes& probes) {
  // All three are needed: the variable, an installed plugin and a socket that accepts a
  // connection.
  if (!set(env.wayland_display) || !probes.wayland_plugin_installed()) return false;
  auto socket = wayland_socket_path(env);
  return socket && probes.wayland_socket_answers(*socket);
}

#ifndef VELLOMIRE_HAVE_XCB
// Without the X client library: the local socket of ":N" only; a display on another host is
// left to Qt.
bool x_socket_answers(const std::string& display) {
  // rfind splits at the last colon. For ":1.0" the host is empty and the number "1", so the probe
  // is /tmp/.X11-unix/X1. For "localhost:10.0" the host is not local, so the result is true
  // without a probe.
  auto colon = display.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = display.substr(0, colon);
  if (!host.empty() && host != "unix") return true;
  std::string number = display.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  // A number that is empty or not all digits, such as ":abc", is refused rather than probed.
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
  return unix_socket_answers("/tmp/.X11-unix/X" + number);
}
#endif

}  // namespace

DisplayEnvironment DisplayEnvironment::from_process() {
  return DisplayEnvironment{variable("DISPLAY"), variable("WAYLAND_DISPLAY"),
                            variable("XDG_RUNTIME_DIR"), variable("XDG_SESSION_TYPE"),
                            variable("QT_QPA_PLATFORM")};
}

DisplayChoice choose_display(const DisplayEnvironment& env, const DisplayProbes& probes) {
  // The second field is true here and for the offscreen and minimal platforms, and false for a
  // real display.
  const DisplayChoice headless{"offscreen", true};
  // A platform the user set is kept, but an xcb or wayland choice that does not open falls back to
  // offscreen.
  if (set(env.qt_platform)) {
    const std::string& chosen = *env.qt_platform;
    if (names(chosen, "xcb")) return x_opens(env, probes) ? DisplayChoice{chosen, false} : headless;
    if (names(chosen, "wayland"))
      return wayland_opens(env, probes) ? DisplayChoice{chosen, false} : headless;
    // Any other name passes through without a probe: "eglfs" gives {"eglfs", false}, and "minimal"
    // gives {"minimal", true}.
    return DisplayChoice{chosen, names(chosen, "offscreen") || names(chosen, "minimal")};
  }
  // Without a user choice, a Wayland session tries Wayland and then X, and any other session tries
  // X and then Wayland.
  const bool wayland_session = env.session_type == "wayland";
  if (wayland_session && wayland_opens(env, probes)) return {"wayland", false};
  if (x_opens(env, probes)) return {"xcb", false};
  if (!wayland_session && wayland_opens(env, probes)) return {"wayland", false};
  return headless;
}

std::optional<fs::path> wayland_socket_path(const DisplayEnvironment& env) {
  if (!set(env.wayland_display)) return std::nullopt;
  fs::path name = *env.wayland_display;
  // An absolute WAYLAND_DISPLAY is used as it stands. A relative one such as "wayland-0" becomes
  // $XDG_RUNTIME_DIR/wayland-0, and without a runtime dir there is no path.
  if (name.is_absolute()) return name;
  if (!set(env.runtime_dir)) return std::nullopt;
  return fs::path(*env.runtime_dir) / name;
}

bool unix_socket_answers(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // sun_path needs room for the terminating null, so a path that fills it is refused rather than
  // truncated.
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    return true;
  // A listener whose queue is full is still there.
  return errno == EAGAIN || errno == EINPROGRESS;
}

bool x_server_answers(const std::string& display) {
#ifdef VELLOMIRE_HAVE_XCB
  // The full connection set-up (authorisation included), as Qt will do it. A display on a host
  // that does not answer can take minutes; the probe gives up after a few seconds and leaves
  // its thread to finish on its own.
  auto answer = std::make_shared<std::promise<bool>>();
  auto result = answer->get_future();
  // The promise is shared so that the detached thread still holds it to set after this function
  // has returned.
  std::thread([answer, display] {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    const bool ok = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    answer->set_value(ok);
  }).detach();
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
  return result.get();
#else
  return x_socket_answers(display);
#endif
}

bool qt_platform_plugin_installed(std::string_view name) {
  // Where Qt will look: its own folder and QT_PLUGIN_PATH, or the bundle's folder alone once
  // the app has set it (see bundle_plugins.hpp).
  std::vector<fs::path> folders;
  for (const QString& path : QCoreApplication::libraryPaths())
    folders.push_back(fs::path(path.toStdString()) / "platforms");
  // Any file name that starts with the prefix matches, so both libqwayland.so and
  // libqwayland-egl.so count for "wayland".
  const std::string prefix = "libq" + std::string(name);
  for (const auto& folder : folders) {
    std::error_code ec;
    // A missing folder only sets ec, and the loop over it then yields nothing instead of throwing.
    for (const auto& entry : fs::directory_iterator(folder, ec))
      if (entry.path().filename().string().starts_with(prefix)) return true;
  }
  return false;
}

DisplayProbes system_display_probes() {
  return DisplayProbes{x_server_answers, unix_socket_answers,
                       [] { return qt_platform_plugin_installed("wayland"); }};
}

void restore_user_qt_platform(const DisplayEnvironment& env) {
  // Overwrite 1 replaces whatever value is set now, and a variable that was originally unset is
  // removed again.
  if (env.qt_platform)
    ::setenv("QT_QPA_PLATFORM", env.qt_platform->c_str(), 1);
  else
    ::unsetenv("QT_QPA_PLATFORM");
}

}  // namespace vellomire::shell
