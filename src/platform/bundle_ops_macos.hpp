#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/updates/install/bundle_install.hpp"
#include "core/updates/install/command_runner.hpp"

namespace vellomire::platform {

// The one macOS system call the installation needs, replaceable so that this variant builds and
// is tested anywhere: renamex_np with RENAME_SWAP. Elsewhere the default reports "not supported".
using SwapCall =
    std::function<std::error_code(const std::filesystem::path& a, const std::filesystem::path& b)>;
SwapCall default_swap_call();

// macOS: renamex_np swaps the bundles; one osascript command runs the administrator's move,
// which the system confirms with the user.
class MacBundleOps final : public updates::BundleOps {
 public:
  MacBundleOps(std::unique_ptr<updates::CommandRunner> runner, SwapCall swap = default_swap_call());

  std::error_code exchange(const std::filesystem::path& a, const std::filesystem::path& b) override;
  std::error_code rename(const std::filesystem::path& from,
                         const std::filesystem::path& to) override;
  Result<> privileged_replace(const std::filesystem::path& bundle,
                              const std::filesystem::path& replacement,
                              const std::filesystem::path& aside, bool root_owned) override;
  void touch(const std::filesystem::path& bundle) override;

 private:
  std::unique_ptr<updates::CommandRunner> runner_;
  SwapCall swap_;
};

// The shell command run with administrator privileges: move the bundle aside, the new bundle to
// its place, and the bundle back when that fails; with `root_owned`, the new bundle belongs to
// root first. Each path is one quoted word, inert whatever it holds.
std::string replace_shell_command(const std::filesystem::path& bundle,
                                  const std::filesystem::path& replacement,
                                  const std::filesystem::path& aside, bool root_owned);
// osascript -e 'do shell script "<that command>" with administrator privileges'.
std::vector<std::string> osascript_replace_command(const std::filesystem::path& bundle,
                                                   const std::filesystem::path& replacement,
                                                   const std::filesystem::path& aside,
                                                   bool root_owned);

}  // namespace vellomire::platform
