#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "core/services/line_batch.hpp"

namespace vellomire::supervision {

// Cuts a byte stream into lines without their terminator ("\n" or "\r\n"). A line longer than
// `max_line` is handed out in pieces of that size, so a child that never ends a line cannot make
// the app hold an unbounded buffer.
class LineSplitter {
 public:
  static constexpr std::size_t kDefaultMaxLine = 64 * 1024;

  explicit LineSplitter(std::size_t max_line = kDefaultMaxLine)
      : max_line_(max_line == 0 ? 1 : max_line) {}

  // Adds the complete lines that `chunk` finished to `lines`, in order.
  void feed(std::string_view chunk, LineBatch& lines);
  // Once the stream has ended: adds a last line without terminator, if any.
  void finish(LineBatch& lines);

 private:
  std::size_t max_line_;
  std::string pending_;  // always shorter than max_line_
};

}  // namespace vellomire::supervision
