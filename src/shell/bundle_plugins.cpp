#include "shell/bundle_plugins.hpp"

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <string>
#include <system_error>
#include <vector>

namespace vellomire::shell {

namespace {
constexpr const char* kPlatformPluginPath = "QT_QPA_PLATFORM_PLUGIN_PATH";
}

bool use_bundle_qt_plugins(const std::filesystem::path& bundle_dir) {
  const auto folder = bundle_dir / "plugins";
  std::error_code ec;
  if (!std::filesystem::is_directory(folder / "platforms", ec)) return false;
  // Set before the application exists, Qt keeps this list over its own defaults.
  QCoreApplication::setLibraryPaths({QString::fromStdString(folder.string())});
  return true;
}

bool qt_platform_plugin_installed(std::string_view name) {
  // Where Qt will look: its own folder and QT_PLUGIN_PATH, or the bundle's folder alone once
  // the app has set it (see use_bundle_qt_plugins).
  std::vector<std::filesystem::path> folders;
  for (const QString& path : QCoreApplication::libraryPaths())
    folders.push_back(std::filesystem::path(path.toStdString()) / "platforms");
  const std::string prefix = "libq" + std::string(name);
  for (const auto& folder : folders) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
      if (entry.path().filename().string().starts_with(prefix)) return true;
  }
  return false;
}

PlatformPluginPathHidden::PlatformPluginPathHidden(bool hide) {
  if (!hide || !qEnvironmentVariableIsSet(kPlatformPluginPath)) return;
  saved_ = qgetenv(kPlatformPluginPath);
  qunsetenv(kPlatformPluginPath);
}

PlatformPluginPathHidden::~PlatformPluginPathHidden() {
  if (saved_) qputenv(kPlatformPluginPath, *saved_);
}

}  // namespace vellomire::shell
