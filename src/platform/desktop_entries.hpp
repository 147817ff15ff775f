#pragma once
#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "platform/launcher_entry_xdg.hpp"
#include "platform/user_folders.hpp"

namespace vellomire::platform {

// Points the desktop's launcher entry, and a start-at-login entry the user has, at `executable`
// where the bundle now lies (freedesktop systems; macOS finds an app bundle by itself, so
// nothing is written there). Blocks on the file system: call it off the main thread.
Result<xdg::EntriesRefreshed> refresh_desktop_entries(const UserEnvironment& env,
                                                      const std::string& identifier,
                                                      const std::filesystem::path& executable);

}  // namespace vellomire::platform
