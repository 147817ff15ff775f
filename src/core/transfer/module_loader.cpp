#include <dlfcn.h>

#include "core/text/text.hpp"
#include "core/transfer/functions.hpp"

namespace vellomire::transfer {
namespace {

// The loader's reason names the file and what it missed; a path or a symbol name can be long.
constexpr std::size_t kMaxReason = 512;

std::string cannot_load(std::string_view why) {
  return std::string(kCannotLoad) + text::quoted_bounded(why, kMaxReason);
}

}  // namespace

Result<const Functions*> open_module(const std::filesystem::path& path) {
  // RTLD_LOCAL: the libraries the module brings stay its own and never stand in for a symbol
  // of the executable; the module takes the core from the executable's exported symbols.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = ::dlerror();
    return fail(cannot_load(why ? why : path.string()));
  }
  auto entry = reinterpret_cast<ModuleEntry>(::dlsym(module, kModuleEntryName));
  if (!entry) {
    ::dlclose(module);
    return fail(cannot_load(path.string() + " has no " + kModuleEntryName));
  }
  return entry();
}

}  // namespace vellomire::transfer
