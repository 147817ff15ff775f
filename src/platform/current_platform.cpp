// The one place that picks this build's platform variants.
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

}  // namespace vellomire::platform
