#include "app/shell_module.hpp"

#include <dlfcn.h>

namespace vellomire::app {

Result<shell::TrayAppEntry> load_tray_app(const std::filesystem::path& executable) {
  // Beside the executable, by absolute path: the bundle works wherever it was put, and no
  // library search path (LD_LIBRARY_PATH included) decides which shell is loaded.
  const auto path = executable.parent_path() / VELLOMIRE_SHELL_MODULE;
  // Every symbol bound now, so a module that does not fit this executable fails here, with the
  // loader's reason, and not halfway through the run.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = ::dlerror();
    return fail("cannot load the shell: " + std::string(why ? why : path.string()));
  }
  void* entry = ::dlsym(module, shell::kTrayAppEntryName);
  if (!entry) return fail("cannot load the shell: " + path.string() + " has no tray app");
  return reinterpret_cast<shell::TrayAppEntry>(entry);
}

}  // namespace vellomire::app
