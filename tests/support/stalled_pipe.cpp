/*
 * Fills a pipe to capacity so that the next blocking write to it waits, and lets a test read back
 * only what came after the filler. StalledPipe counts the filler with FIONREAD right after
 * filling. drain later drops that many bytes from what it reads.
 */
#include "support/stalled_pipe.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace vellomire::test {

constexpr char kFiller = '\x01';

void fill_pipe(int write_fd) {
  const int flags = ::fcntl(write_fd, F_GETFL);
  ::fcntl(write_fd, F_SETFL, flags | O_NONBLOCK);
  const std::string chunk(4096, kFiller);
  // Whole chunks go in until one is refused; an interrupted write is retried.
  for (;;) {
    ssize_t n = ::write(write_fd, chunk.data(), chunk.size());
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  // Single bytes fill whatever room the last chunk left.
  while (::write(write_fd, chunk.data(), 1) == 1) {
  }
  ::fcntl(write_fd, F_SETFL, flags);
}

StalledPipe::StalledPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  fill_pipe(write_fd_);
  int queued = 0;
  ::ioctl(read_fd_, FIONREAD, &queued);
  // Everything queued at this point is filler, which drain will skip.
  filler_left_ = static_cast<std::size_t>(queued);
}

StalledPipe::~StalledPipe() {
  ::close(read_fd_);
  ::close(write_fd_);
}

std::string StalledPipe::drain() {
  const int flags = ::fcntl(read_fd_, F_GETFL);
  ::fcntl(read_fd_, F_SETFL, flags | O_NONBLOCK);
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file, or EAGAIN once the pipe is empty, ends the read.
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::fcntl(read_fd_, F_SETFL, flags);
  // Filler is skipped across calls: with 65536 filler bytes, a first drain that reads 70000
  // returns 4464 bytes, and later drains skip nothing.
  const std::size_t skip = std::min(filler_left_, text.size());
  filler_left_ -= skip;
  return text.substr(skip);
}

}  // namespace vellomire::test
