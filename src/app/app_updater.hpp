#pragma once
#include <filesystem>
#include <memory>

#include "core/settings/manifest.hpp"
#include "core/updates/flow/release_updater.hpp"
#include "platform/user_folders.hpp"

namespace vellomire::app {

// The state folder (the log's): where an update's probation and a failed version are kept.
// Empty without a home folder.
std::filesystem::path state_folder(const platform::UserEnvironment& env,
                                   const settings::Manifest& manifest);

// The HTTPS self-updater over this build's settings; the installed bundle is the folder of
// `executable`, the one the app was started from. The same for a run with a tray and without.
std::unique_ptr<updates::ReleaseUpdater> make_app_updater(const settings::Manifest& manifest,
                                                          const platform::UserEnvironment& env,
                                                          const std::filesystem::path& executable);

}  // namespace vellomire::app
