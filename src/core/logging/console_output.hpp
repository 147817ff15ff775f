#pragma once
#include <cstddef>
#include <memory>
#include <string_view>

#include "core/unique_fd.hpp"

namespace vellomire::log {

// What one attempt to write to the console achieved: the bytes it took, and why it stopped
// short (0 when it took everything; EAGAIN when it cannot take more right now).
struct ConsoleWrite {
  std::size_t written = 0;
  int error = 0;
};

// Standard output as the logger writes to it: never waits. A console nobody reads (a paused
// terminal, a pager left open, a stalled collector) takes nothing, and the caller moves on.
class ConsoleOutput {
 public:
  virtual ~ConsoleOutput() = default;
  // Writes as much of `data` as the console takes at this moment.
  virtual ConsoleWrite write_some(std::string_view data) = 0;
};

// Over a descriptor of our own opened with O_NONBLOCK (the caller's open file description stays
// as it was: a terminal shared with the shell must not turn non-blocking for the shell too).
std::unique_ptr<ConsoleOutput> make_nonblocking_console_output(UniqueFd fd);

// Over `fd` itself (not owned), for systems where no descriptor of our own can be had: a regular
// file is written as it is, a socket with MSG_DONTWAIT, and anything else only as far as poll()
// reports it ready, at most PIPE_BUF bytes at a time.
std::unique_ptr<ConsoleOutput> make_polling_console_output(int fd);

}  // namespace vellomire::log
