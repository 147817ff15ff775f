#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vellomire::supervision {

// Cuts a byte stream into lines without their terminator ("\n" or "\r\n"). A line longer than
// `max_line` is handed out in pieces of that size, so a child that never ends a line cannot make
// the app hold an unbounded buffer.
class LineSplitter {
 public:
  static constexpr std::size_t kDefaultMaxLine = 64 * 1024;

  explicit LineSplitter(std::size_t max_line = kDefaultMaxLine) : max_line_(max_line) {}

  // The complete lines that `chunk` finished, in order.
  std::vector<std::string> feed(std::string_view chunk);
  // What is left once the stream has ended: a last line without terminator, if any.
  std::vector<std::string> finish();

 private:
  std::size_t max_line_;
  std::string pending_;
};

}  // namespace vellomire::supervision
