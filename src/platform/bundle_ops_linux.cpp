#include "platform/bundle_ops_linux.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

namespace vellomire::platform {
namespace {

std::error_code last_error(int rc) {
  return rc == 0 ? std::error_code() : std::error_code(errno, std::system_category());
}

Result<> run_step(updates::CommandRunner& runner, const std::vector<std::string>& argv) {
  auto status = runner.run(argv);
  if (!status) return std::unexpected(status.error());
  if (*status != 0) return fail(argv[1] + " ended with status " + std::to_string(*status));
  return {};
}

}  // namespace

LinuxBundleOps::LinuxBundleOps(std::unique_ptr<updates::CommandRunner> runner)
    : runner_(std::move(runner)) {}

std::error_code LinuxBundleOps::exchange(const std::filesystem::path& a,
                                         const std::filesystem::path& b) {
#if defined(__linux__)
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
  return run_step(*runner_, pkexec_replace_command(bundle, replacement, aside, root_owned));
}

void LinuxBundleOps::touch(const std::filesystem::path& bundle) {
  (void)runner_->run(touch_command(bundle));
}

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

std::vector<std::string> touch_command(const std::filesystem::path& bundle) {
  return {"/usr/bin/touch", "--", bundle.string()};
}

}  // namespace vellomire::platform
