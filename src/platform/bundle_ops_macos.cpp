/*
 * macOS installation steps. Swapping goes through an injectable SwapCall, and renaming uses
 * std::rename with errno turned into an error_code. The administrator's replacement is built as a
 * shell command with each path quoted, wrapped in an AppleScript string and run by osascript with
 * administrator privileges. touch reuses the Linux touch_command.
 */
#include "platform/bundle_ops_macos.hpp"

#include <cerrno>
#include <cstdio>

#include "platform/bundle_ops_linux.hpp"
#include "platform/script_quoting.hpp"

namespace vellomire::platform {

// Only Apple builds call renamex_np. Other builds return a call that always fails, so tests pass
// their own SwapCall.
SwapCall default_swap_call() {
#if defined(__APPLE__)
  return [](const std::filesystem::path& a, const std::filesystem::path& b) {
    // errno is read at once, before anything else can change it.
    if (::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0) return std::error_code();
    return std::error_code(errno, std::system_category());
  };
#else
  return [](const std::filesystem::path&, const std::filesystem::path&) {
    return std::make_error_code(std::errc::not_supported);
  };
#endif
}

MacBundleOps::MacBundleOps(std::unique_ptr<updates::CommandRunner> runner, SwapCall swap)
    : runner_(std::move(runner)), swap_(std::move(swap)) {}

std::error_code MacBundleOps::exchange(const std::filesystem::path& a,
                                       const std::filesystem::path& b) {
  return swap_(a, b);
}

std::error_code MacBundleOps::rename(const std::filesystem::path& from,
                                     const std::filesystem::path& to) {
  // Same errno capture as the swap; on success an empty error_code.
  if (std::rename(from.c_str(), to.c_str()) == 0) return {};
  return {errno, std::system_category()};
}

Result<> MacBundleOps::privileged_replace(const std::filesystem::path& bundle,
                                          const std::filesystem::path& replacement,
                                          const std::filesystem::path& aside, bool root_owned) {
  // A failure and the user's cancelling both end osascript with a status other than 0.
  auto status = runner_->run(osascript_replace_command(bundle, replacement, aside, root_owned));
  // The runner could not run osascript at all, so its error is passed on.
  if (!status) return std::unexpected(status.error());
  if (*status != 0) return fail("osascript ended with status " + std::to_string(*status));
  return {};
}

void MacBundleOps::touch(const std::filesystem::path& bundle) {
  (void)runner_->run(touch_command(bundle));
}

// Every step is joined by &&, so a failed chown stops everything before the bundle is moved. If
// moving the new bundle fails, the bundle moves back from aside and the command exits 1 even when
// that restore succeeds.
std::string replace_shell_command(const std::filesystem::path& bundle,
                                  const std::filesystem::path& replacement,
                                  const std::filesystem::path& aside, bool root_owned) {
  const auto target = shell_quote(bundle.string());
  const auto incoming = shell_quote(replacement.string());
  const auto away = shell_quote(aside.string());
  std::string command;
  // With -h, chown changes symbolic links themselves rather than the files they point to.
  if (root_owned) command = "/usr/sbin/chown -R -h root:wheel -- " + incoming + " && ";
  return command + "/bin/mv -f -- " + target + " " + away + " && { /bin/mv -f -- " + incoming +
         " " + target + " || { /bin/mv -f -- " + away + " " + target + "; exit 1; }; }";
}

std::vector<std::string> osascript_replace_command(const std::filesystem::path& bundle,
                                                   const std::filesystem::path& replacement,
                                                   const std::filesystem::path& aside,
                                                   bool root_owned) {
  // The command is quoted twice: shell_quote per path for the shell, then applescript_string
  // around the whole command for AppleScript's string literal.
  return {"/usr/bin/osascript", "-e",
          "do shell script " +
              applescript_string(replace_shell_command(bundle, replacement, aside, root_owned)) +
              " with administrator privileges"};
}

}  // namespace vellomire::platform
