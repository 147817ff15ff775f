/*
 * Moves a file to a free name by hard link then unlink, or by a check and a plain rename() where
 * linking fails.
 */
#include "core/logging/no_replace_rename.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vellomire::log {

int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) == 0) {
    if (::unlink(from.c_str()) == 0) return 0;
    const int err = errno;
    // Leave one name, not two: the file stays where it was.
    ::unlink(to.c_str());
    return err;
  }
  const int err = errno;
  // Only errors meaning no or limited hard links reach the fallback; EEXIST and ENOENT return as
  // they are.
  if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EMLINK) return err;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace vellomire::log
