#include "app/shell_module.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/unique_fd.hpp"

namespace vellomire::app {

namespace {

// Beside the executable, by absolute path: the bundle works wherever it was put, and no library
// search path (LD_LIBRARY_PATH included) decides which shell is loaded.
std::filesystem::path module_path(const std::filesystem::path& executable) {
  return executable.parent_path() / VELLOMIRE_SHELL_MODULE;
}

}  // namespace

Result<> check_shell_module(const std::filesystem::path& executable) {
  const auto path = module_path(executable);
  // Opened without waiting: whatever has its name may be a FIFO.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail("cannot load the shell: " + path.string() + ": " + std::strerror(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return fail("cannot load the shell: " + path.string() + " is not a file");
  return {};
}

Result<shell::TrayShellEntry> load_tray_shell(const std::filesystem::path& executable) {
  const auto path = module_path(executable);
  // Every symbol bound now, so a module that does not fit this executable fails here, with the
  // loader's reason, and not halfway through the run.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = ::dlerror();
    return fail("cannot load the shell: " + std::string(why ? why : path.string()));
  }
  void* entry = ::dlsym(module, shell::kTrayShellEntryName);
  if (!entry) return fail("cannot load the shell: " + path.string() + " has no tray app");
  return reinterpret_cast<shell::TrayShellEntry>(entry);
}

}  // namespace vellomire::app
