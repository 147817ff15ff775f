/*
 * Opens the saved-reports folder as a descriptor, first making it when `create` is set, then
 * refuses anything that is not a folder owned by the effective user and narrows its mode to 0700,
 * so that later calls relative to the descriptor stay inside it.
 */
#include "core/crash/report_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vellomire::crash {

Result<UniqueFd> open_report_folder(const std::filesystem::path& folder, bool create) {
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return fail("cannot create " + folder.parent_path().string() + ": " + ec.message());
    // mkdir with mode 0700 makes the folder private from the start; one that already exists
    // (EEXIST) is taken and checked below like any other.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return fail("cannot create " + folder.string() + ": " + std::strerror(errno));
  }
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail("cannot open " + folder.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(folder.string() + " is not a folder");
  // Another user's folder (put there, or reached through a link higher up) is not ours to use.
  if (st.st_uid != ::geteuid()) return fail(folder.string() + " belongs to another user");
  // Only the permission bits are compared, so a folder already at 0700 skips fchmod; one at 0755
  // is changed to 0700.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
    return fail("cannot make " + folder.string() + " private: " + std::strerror(errno));
  return fd;
}

}  // namespace vellomire::crash
