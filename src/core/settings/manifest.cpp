/*
 * Builds the app's fixed Manifest from compiled-in build settings: name, version, identifier,
 * icons, shipped server executable, and per-service JSON settings. make_manifest_on_large_stack
 * runs make_manifest on a new thread with an 8 MiB stack and waits for it. An exception there is
 * printed, passed to the optional fatal-report callback, and ends the process with code 101
 * instead of crossing the thread boundary.
 */
#include "core/settings/manifest.hpp"

#include <pthread.h>

#include <boost/core/demangle.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "core/settings/build_settings.hpp"
#include "embedded/default_icon_rgba.hpp"

namespace vellomire::settings {
namespace {

constexpr std::size_t kConfigStackBytes = 8 * 1024 * 1024;

SemVer app_version() {
  auto v = SemVer::parse(build::kAppVersion);
  if (!v) std::abort();  // checked by CMake at configure time
  return *v;
}

nlohmann::json updater_settings() {
  return nlohmann::json{
      {"endpoints", nlohmann::json::array(
                        {"https://" + std::string(build::kReleaseHost) + "/channels/stable.json"})},
      {"pubkey", std::string(build::kUpdaterPubkey)},
  };
}

}  // namespace

// The returned pointer points into service_settings, so it stays valid only while the Manifest and
// that map are unchanged. It is null for an unknown service.
const nlohmann::json* Manifest::settings_for(const std::string& service) const {
  auto it = service_settings.find(service);
  return it == service_settings.end() ? nullptr : &it->second;
}

Manifest make_manifest() {
  Manifest m;
  m.product_name = "Vellomire";
  m.app_version = app_version();
  m.app_identifier = std::string(build::kAppIdentifier);
  m.release_host = std::string(build::kReleaseHost);
  m.package_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                     "icons/icon.icns", "icons/icon.ico"};
  m.shipped_executables = {"binaries/vellomire-server"};
  m.global_script_interface = true;
  // nlohmann::json::parse throws on malformed schema text, and that exception is caught by the
  // thread body below.
  m.service_settings.emplace("cli", nlohmann::json::parse(build::kCliSchemaJson));
  m.service_settings.emplace("updater", updater_settings());
  m.package = PackageInfo{
      .name = m.product_name,
      .version = m.app_version,
      .authors = "The Vellomire developers",
      .description = "Vellomire - System tray wrapper for the Vellomire server",
      .package_name = "vellomire-desktop",
  };
  m.default_icon = RgbaImage{32, 32, embedded::default_icon_rgba};
  return m;
}

std::optional<Manifest> make_manifest_on_large_stack(std::string* error, FatalReport report_fatal) {
  struct Job {
    FatalReport report_fatal;
    std::optional<Manifest> manifest;
  } job{report_fatal, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStackBytes);
  pthread_t thread;
  // The lambda captures nothing, so it converts to the plain function pointer that pthread_create
  // needs. It receives the Job through arg.
  auto body = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    try {
      j->manifest = make_manifest();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "failed to create the generated configuration: %s\n", e.what());
      std::fflush(stderr);
      if (j->report_fatal)
        j->report_fatal(boost::core::demangle(typeid(e).name()),
                        std::string("failed to create the generated configuration: ") + e.what());
      // _Exit ends the process at once, without running destructors or atexit handlers.
      std::_Exit(101);
    }
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, body, &job);
  pthread_attr_destroy(&attr);
  // When the thread cannot be created, the error text is set only if a pointer was given, and the
  // result is none.
  if (rc != 0) {
    if (error) *error = "unable to create thread with 8MiB stack";
    return std::nullopt;
  }
  // The join must come before job is read: job lives on this stack, and the other thread writes
  // job.manifest.
  pthread_join(thread, nullptr);
  return std::move(job.manifest);
}

}  // namespace vellomire::settings
