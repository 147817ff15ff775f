/*
 * Finds the absolute path of this process's executable. On macOS it asks the loader and resolves
 * the answer with realpath; elsewhere it reads the /proc/self/exe link.
 */
#include "platform/own_executable.hpp"

#include <cerrno>
#include <string>

#include "core/os_error.hpp"

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <climits>
#include <cstdlib>
#else
#include <unistd.h>
#endif

namespace vellomire::platform {

Result<std::filesystem::path> own_executable() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  // A call with a size of 0 stores only the buffer size needed in `size`.
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return fail("the executable path is unknown");
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return fail(os_error_text(errno));
  return std::filesystem::path(resolved);
#else
  // The kernel's own record, not argv[0]: right however and from wherever the app was started.
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return fail("cannot read /proc/self/exe: " + os_error_text(errno));
  // readlink neither terminates the text nor reports truncation, so a result that fills all 4096
  // bytes may be cut short and is refused.
  if (static_cast<std::size_t>(n) >= path.size()) return fail("the executable path is too long");
  path.resize(static_cast<std::size_t>(n));
  return std::filesystem::path(path);
#endif
}

}  // namespace vellomire::platform
