#include "platform/display_probe.hpp"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/unique_fd.hpp"

namespace vellomire::platform {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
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
  if (!set(env.wayland_display) || !probes.wayland_plugin_installed()) return false;
  auto socket = wayland_socket_path(env);
  return socket && probes.wayland_socket_answers(*socket);
}

// The three calls of the X client library the probe makes, looked up in it when first needed.
// Qt's X11 platform loads the same library, so a start that finds X pays nothing extra; one
// without DISPLAY never loads it.
struct XClient {
  struct Connection;
  Connection* (*connect)(const char* display, int* screen) = nullptr;
  int (*has_error)(Connection* connection) = nullptr;
  void (*disconnect)(Connection* connection) = nullptr;

  [[nodiscard]] bool usable() const { return connect && has_error && disconnect; }
};

const XClient& x_client() {
  static const XClient client = [] {
    XClient found;
    // Never unloaded: a probe thread given up on may still be inside it.
    void* library = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!library) return found;
    found.connect = reinterpret_cast<decltype(found.connect)>(::dlsym(library, "xcb_connect"));
    found.has_error =
        reinterpret_cast<decltype(found.has_error)>(::dlsym(library, "xcb_connection_has_error"));
    found.disconnect =
        reinterpret_cast<decltype(found.disconnect)>(::dlsym(library, "xcb_disconnect"));
    return found;
  }();
  return client;
}

// Remembers each answer of `probe`, so a display is asked once per process.
template <class Key>
std::function<bool(const Key&)> remembering(std::function<bool(const Key&)> probe) {
  struct Memory {
    std::mutex mutex;
    std::map<Key, bool> answers;
  };
  auto memory = std::make_shared<Memory>();
  return [memory, probe = std::move(probe)](const Key& key) {
    {
      std::lock_guard lock(memory->mutex);
      if (auto it = memory->answers.find(key); it != memory->answers.end()) return it->second;
    }
    const bool answer = probe(key);
    std::lock_guard lock(memory->mutex);
    memory->answers.emplace(key, answer);
    return answer;
  };
}

}  // namespace

DisplayEnvironment DisplayEnvironment::from_process() {
  return DisplayEnvironment{variable("DISPLAY"), variable("WAYLAND_DISPLAY"),
                            variable("XDG_RUNTIME_DIR"), variable("XDG_SESSION_TYPE"),
                            variable("QT_QPA_PLATFORM")};
}

DisplayChoice choose_display(const DisplayEnvironment& env, const DisplayProbes& probes) {
  const DisplayChoice headless{"offscreen", true};
  if (set(env.qt_platform)) {
    const std::string& chosen = *env.qt_platform;
    if (names(chosen, "xcb")) return x_opens(env, probes) ? DisplayChoice{chosen, false} : headless;
    if (names(chosen, "wayland"))
      return wayland_opens(env, probes) ? DisplayChoice{chosen, false} : headless;
    return DisplayChoice{chosen, names(chosen, "offscreen") || names(chosen, "minimal")};
  }
  const bool wayland_session = env.session_type == "wayland";
  if (wayland_session && wayland_opens(env, probes)) return {"wayland", false};
  if (x_opens(env, probes)) return {"xcb", false};
  if (!wayland_session && wayland_opens(env, probes)) return {"wayland", false};
  return headless;
}

std::optional<fs::path> wayland_socket_path(const DisplayEnvironment& env) {
  if (!set(env.wayland_display)) return std::nullopt;
  fs::path name = *env.wayland_display;
  if (name.is_absolute()) return name;
  if (!set(env.runtime_dir)) return std::nullopt;
  return fs::path(*env.runtime_dir) / name;
}

bool unix_socket_answers(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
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
  const XClient& x = x_client();
  // Without the X client library Qt's X11 platform cannot load either.
  if (!x.usable()) return false;
  // The full connection set-up (authorisation included), as Qt will do it. A display on a host
  // that does not answer can take minutes; the probe gives up after a few seconds and leaves
  // its thread to finish on its own.
  auto answer = std::make_shared<std::promise<bool>>();
  auto result = answer->get_future();
  std::thread([answer, display, &x] {
    XClient::Connection* connection = x.connect(display.c_str(), nullptr);
    const bool ok = x.has_error(connection) == 0;
    x.disconnect(connection);
    answer->set_value(ok);
  }).detach();
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
  return result.get();
}

DisplayProbes system_display_probes() {
  return DisplayProbes{remembering<std::string>(x_server_answers),
                       remembering<fs::path>(unix_socket_answers), nullptr};
}

void restore_user_qt_platform(const DisplayEnvironment& env) {
  if (env.qt_platform)
    ::setenv("QT_QPA_PLATFORM", env.qt_platform->c_str(), 1);
  else
    ::unsetenv("QT_QPA_PLATFORM");
}

}  // namespace vellomire::platform
