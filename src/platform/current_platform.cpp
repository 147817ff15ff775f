// The one place that picks this build's platform variants.
#include "core/logging/no_replace_rename.hpp"
#include "platform/login_items.hpp"
#include "platform/login_items_macos.hpp"
#include "platform/login_items_xdg.hpp"
#include "platform/process_io.hpp"
#include "platform/user_folders.hpp"

namespace vellomire::platform {

#if defined(__APPLE__)
namespace current = macos;
#else
namespace current = xdg;
#endif

std::optional<std::filesystem::path> config_base(const UserEnvironment& env) {
  return current::config_base(env);
}
std::optional<std::filesystem::path> log_base(const UserEnvironment& env) {
  return current::log_base(env);
}

std::unique_ptr<desktop::LoginItems> make_login_items(const UserEnvironment& env,
                                                      const std::string& identifier,
                                                      const std::filesystem::path& executable) {
#if defined(__APPLE__)
  return std::make_unique<macos::LaunchAgent>(env, identifier, executable);
#else
  return std::make_unique<xdg::AutostartEntry>(env, identifier, executable);
#endif
}

std::unique_ptr<log::ConsoleOutput> open_console_output(int fd) {
#if defined(__linux__)
  return linux_kernel::open_console_output(fd);
#else
  return log::make_polling_console_output(fd);
#endif
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
#if defined(__linux__)
  return linux_kernel::rename_no_replace(from, to);
#else
  return log::rename_without_replacing(from, to);
#endif
}

}  // namespace vellomire::platform
