// The one place that picks this build's platform variants.
#include "core/logging/no_replace_rename.hpp"
#include "core/updates/install/command_runner.hpp"
#include "platform/bundle_ops.hpp"
#include "platform/bundle_ops_linux.hpp"
#include "platform/bundle_ops_macos.hpp"
#include "platform/desktop_entries.hpp"
#include "platform/login_items.hpp"
#include "platform/login_items_macos.hpp"
#include "platform/login_items_xdg.hpp"
#include "platform/process_io.hpp"
#include "platform/process_runner.hpp"
#include "platform/process_runner_posix.hpp"
#include "platform/single_instance.hpp"
#include "platform/update_target.hpp"
#include "platform/user_folders.hpp"

#if defined(__linux__)
#include "platform/process_runner_linux.hpp"
#endif

namespace vellomire::platform {

#if defined(__APPLE__)
namespace current = macos;
#else
namespace current = xdg;
#endif

// `current` aliases macos or xdg, so config_base and log_base forward to it and callers never test
// the platform.
std::optional<std::filesystem::path> config_base(const UserEnvironment& env) {
  return current::config_base(env);
}
std::optional<std::filesystem::path> log_base(const UserEnvironment& env) {
  return current::log_base(env);
}

// Both variants take the same three arguments; which one is built is fixed at compile time.
std::unique_ptr<desktop::LoginItems> make_login_items(const UserEnvironment& env,
                                                      const std::string& identifier,
                                                      const std::filesystem::path& executable) {
#if defined(__APPLE__)
  return std::make_unique<macos::LaunchAgent>(env, identifier, executable);
#else
  return std::make_unique<xdg::AutostartEntry>(env, identifier, executable);
#endif
}

// Apple builds write nothing and return a default-constructed EntriesRefreshed as a success.
Result<xdg::EntriesRefreshed> refresh_desktop_entries(const UserEnvironment& env,
                                                      const std::string& identifier,
                                                      const std::filesystem::path& executable) {
#if defined(__APPLE__)
  (void)env;
  (void)identifier;
  (void)executable;
  return xdg::EntriesRefreshed{};
#else
  return xdg::refresh_desktop_entries(env, identifier, executable);
#endif
}

// Each BundleOps gets its own SpawnRunner, which it owns from then on.
std::unique_ptr<updates::BundleOps> make_bundle_ops() {
  auto runner = std::make_unique<updates::SpawnRunner>();
#if defined(__APPLE__)
  return std::make_unique<MacBundleOps>(std::move(runner));
#else
  return std::make_unique<LinuxBundleOps>(std::move(runner));
#endif
}

std::unique_ptr<supervision::ProcessRunner> make_process_runner(
    boost::asio::any_io_executor executor, const std::filesystem::path& bundle_dir) {
#if defined(__linux__)
  // A sandbox may refuse pidfds; the portable runner then keeps the server supervised.
  if (pidfd::available())
    return std::make_unique<pidfd::ProcessRunner>(std::move(executor), bundle_dir);
#endif
  // Every build other than Linux, and Linux when pidfds are unavailable, ends here.
  return std::make_unique<portable::ProcessRunner>(std::move(executor), bundle_dir);
}

// Apple builds take no lock and always report SoleInstance.
Claim claim_single_instance(const UserEnvironment& env, std::string_view identifier) {
#if defined(__APPLE__)
  (void)env;
  (void)identifier;
  return SoleInstance{};
#else
  auto places = instance_places(env, identifier);
  // Without a home folder there is nowhere to put the lock, so the claim fails as Unusable rather
  // than running unguarded.
  if (!places)
    return std::unexpected(
        ClaimFailure{ClaimError::Unusable, "no home folder for the instance lock"});
  return xdg::claim_or_hand_over(*places, kOpenRequest);
#endif
}

// Linux uses the kernel-specific console output; other systems use the polling one from the
// logging code.
std::unique_ptr<log::ConsoleOutput> open_console_output(int fd) {
#if defined(__linux__)
  return linux_kernel::open_console_output(fd);
#else
  return log::make_polling_console_output(fd);
#endif
}

// The result is an int from either variant, chosen at compile time like the others.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
#if defined(__linux__)
  return linux_kernel::rename_no_replace(from, to);
#else
  return log::rename_without_replacing(from, to);
#endif
}

// Everything is fixed at compile time; for example, a 64-bit Intel Linux build returns {"linux",
// "x86_64", "app"}. A processor other than these two stops the build with #error rather than
// naming a release that does not exist.
updates::UpdateTarget update_target() {
#if defined(__APPLE__)
  const char* os = "darwin";
#else
  const char* os = "linux";
#endif
#if defined(__aarch64__)
  const char* arch = "aarch64";
#elif defined(__x86_64__)
  const char* arch = "x86_64";
#else
#error "no release is published for this processor"
#endif
  return {os, arch, "app"};
}

}  // namespace vellomire::platform
