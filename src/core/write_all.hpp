#pragma once
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace vellomire {

// Writes all of `data` to `fd`, going on after short writes and interruptions. False on a
// failure, with errno telling why.
inline bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace vellomire
