/*
 * Linux installation steps. Bundles are swapped with renameat2 and renamed with std::rename, and
 * any failure becomes an error_code built from errno. The administrator's replacement runs the
 * fixed script under pkexec through the injected CommandRunner, which also runs touch. On other
 * systems exchange reports function_not_supported.
 */
#include "platform/bundle_ops_linux.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/os_error.hpp"

namespace vellomire::platform {
namespace {

// errno is read here, so this must be called right after the call that returned rc.
std::error_code last_error(int rc) {
  return rc == 0 ? std::error_code() : std::error_code(errno, std::system_category());
}

}  // namespace

LinuxBundleOps::LinuxBundleOps(std::unique_ptr<updates::CommandRunner> runner)
    : runner_(std::move(runner)) {}

std::error_code LinuxBundleOps::exchange(const std::filesystem::path& a,
                                         const std::filesystem::path& b) {
#if defined(__linux__)
  // RENAME_EXCHANGE swaps both entries in one step, so both paths must exist.
  return last_error(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
#else
  (void)a;
  (void)b;
  return std::make_error_code(std::errc::function_not_supported);
#endif
}

std::error_code LinuxBundleOps::rename(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
  return last_error(std::rename(from.c_str(), to.c_str()));
}

Result<> LinuxBundleOps::privileged_replace(const std::filesystem::path& bundle,
                                            const std::filesystem::path& replacement,
                                            const std::filesystem::path& aside, bool root_owned) {
  auto command = pkexec_replace_command(bundle, replacement, aside, root_owned);
  auto status = runner_->run(command);
  // Without the helper nobody can be asked for the administrator's consent: that is the reason.
  if (!status && ::access(command[0].c_str(), X_OK) != 0)
    return fail("no privilege helper is installed (" + command[0] + ": " + os_error_text(errno) +
                ") to replace the app in " + bundle.parent_path().string() +
                ", which this user cannot change");
  // When the helper is present, the runner's own failure is passed on unchanged.
  if (!status) return std::unexpected(status.error());
  // command[1] is "/bin/sh". A nonzero status is the script's exit 1 or pkexec's own status.
  if (*status != 0) return fail(command[1] + " ended with status " + std::to_string(*status));
  return {};
}

// The result is ignored because a missed desktop notice does not fail the install.
void LinuxBundleOps::touch(const std::filesystem::path& bundle) {
  (void)runner_->run(touch_command(bundle));
}

// After the bundle has moved aside, a failed move of the new bundle runs the restoring mv, and the
// script exits 1 whether or not that restore worked. With -T, mv treats the destination as a name
// and never as a folder to move into.
const std::string_view kPrivilegedReplaceScript =
    "bundle=$1 new=$2 aside=$3 owner=$4\n"
    "if [ -n \"$owner\" ]; then /bin/chown -R -h -- \"$owner\" \"$new\" || exit 1; fi\n"
    "/bin/mv -f -T -- \"$bundle\" \"$aside\" || exit 1\n"
    "/bin/mv -f -T -- \"$new\" \"$bundle\" && exit 0\n"
    "/bin/mv -f -T -- \"$aside\" \"$bundle\"\n"
    "exit 1\n";

std::vector<std::string> pkexec_replace_command(const std::filesystem::path& bundle,
                                                const std::filesystem::path& replacement,
                                                const std::filesystem::path& aside,
                                                bool root_owned) {
  // sh -c takes the word after the script as $0, so "vellomire-replace" names the script in sh's
  // messages and the next four words become $1 to $4. With root_owned false, the owner is empty
  // and the script's -n test skips chown.
  return {"/usr/bin/pkexec",
          "/bin/sh",
          "-c",
          std::string(kPrivilegedReplaceScript),
          "vellomire-replace",
          bundle.string(),
          replacement.string(),
          aside.string(),
          root_owned ? "0:0" : ""};
}

// "--" keeps a bundle path that starts with '-' from being read as an option.
std::vector<std::string> touch_command(const std::filesystem::path& bundle) {
  return {"/usr/bin/touch", "--", bundle.string()};
}

}  // namespace vellomire::platform
