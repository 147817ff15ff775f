#pragma once
#include <QByteArray>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vellomire::shell {

// An installed bundle carries the Qt plugins that fit its own Qt in <bundle>/plugins. When that
// folder is there, Qt looks for plugins in it alone: a QT_PLUGIN_PATH of the user's or the
// system's Qt (of another version, whose plugins would not fit) provides none. Call before the
// display probe and the QApplication. Returns whether the bundle's folder is used; the build
// folder's bundle, which has none, keeps Qt's own search.
bool use_bundle_qt_plugins(const std::filesystem::path& bundle_dir);

// QT_QPA_PLATFORM_PLUGIN_PATH would make Qt try that folder's platform plugin first. While an
// object of this kind lives (around the QApplication's construction) the variable is unset;
// afterwards it is back, so the server and the browser inherit the user's environment.
// Whether Qt can load the platform plugin named `name` ("wayland"): its file in a plugin folder.
bool qt_platform_plugin_installed(std::string_view name);

class PlatformPluginPathHidden {
 public:
  explicit PlatformPluginPathHidden(bool hide);
  ~PlatformPluginPathHidden();
  PlatformPluginPathHidden(const PlatformPluginPathHidden&) = delete;
  PlatformPluginPathHidden& operator=(const PlatformPluginPathHidden&) = delete;

 private:
  std::optional<QByteArray> saved_;
};

}  // namespace vellomire::shell
