#include "shell/bundle_plugins.hpp"

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <system_error>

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

PlatformPluginPathHidden::PlatformPluginPathHidden(bool hide) {
  if (!hide || !qEnvironmentVariableIsSet(kPlatformPluginPath)) return;
  saved_ = qgetenv(kPlatformPluginPath);
  qunsetenv(kPlatformPluginPath);
}

PlatformPluginPathHidden::~PlatformPluginPathHidden() {
  if (saved_) qputenv(kPlatformPluginPath, *saved_);
}

}  // namespace vellomire::shell
