/*
 * Reopens the lock file, creating it with mode 0600 and refusing a symlink, and takes an exclusive
 * flock without waiting. EINTR retries; any other failure, a holder among them, fails at once.
 */
#include "platform/instance_reclaim.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "core/os_error.hpp"

namespace vellomire::platform {

Result<InstanceLock> reclaim_instance_lock(const std::filesystem::path& lock_file) {
  UniqueFd fd(
      ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) return fail("could not open " + lock_file.string() + ": " + os_error_text(errno));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return fail("could not lock " + lock_file.string() + ": " + os_error_text(errno));
  }
  return InstanceLock(std::move(fd));
}

}  // namespace vellomire::platform
