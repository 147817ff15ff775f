#pragma once
#include <string>

namespace vellomire::test {

// Writes to `write_fd` until the pipe takes no more, leaving the descriptor's flags as they were.
void fill_pipe(int write_fd);

// A pipe whose reader is alive but has stopped reading: a paused terminal, a pager left open.
// It is full from the start; its writing end stays blocking, as a console's is.
class StalledPipe {
 public:
  StalledPipe();
  ~StalledPipe();
  StalledPipe(const StalledPipe&) = delete;
  StalledPipe& operator=(const StalledPipe&) = delete;

  [[nodiscard]] int write_fd() const { return write_fd_; }
  // The reader wakes up: everything in the pipe now, without the bytes that filled it.
  std::string drain();

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::size_t filler_left_ = 0;
};

}  // namespace vellomire::test
