// Linux-only calls, compiled only there; current_platform.cpp picks them.
#if defined(__linux__)
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "core/logging/no_replace_rename.hpp"
#include "platform/process_io.hpp"

namespace vellomire::platform::linux_kernel {

std::unique_ptr<log::ConsoleOutput> open_console_output(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
    // A new open file description of the same pipe or terminal: O_NONBLOCK on it leaves the
    // shell's description (often its terminal's standard input too) untouched.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) return log::make_nonblocking_console_output(UniqueFd(own));
  }
  return log::make_polling_console_output(fd);
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  // File systems without the flag.
  if (err == EINVAL || err == ENOSYS) return log::rename_without_replacing(from, to);
  return err;
}

}  // namespace vellomire::platform::linux_kernel
#endif
