#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "core/desktop/login_items.hpp"
#include "platform/user_folders.hpp"

namespace vellomire::platform {

// The login-item manager of this build's platform, starting `executable` with no arguments.
std::unique_ptr<desktop::LoginItems> make_login_items(const UserEnvironment& env,
                                                      const std::string& identifier,
                                                      const std::filesystem::path& executable);

}  // namespace vellomire::platform
