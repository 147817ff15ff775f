#include "core/supervision/line_splitter.hpp"

namespace vellomire::supervision {

void LineSplitter::feed(std::string_view chunk, LineBatch& lines) {
  while (!chunk.empty()) {
    const std::size_t room = max_line_ - pending_.size();
    const std::size_t newline = chunk.substr(0, room).find('\n');
    if (newline != std::string_view::npos) {
      std::string_view tail = chunk.substr(0, newline);
      chunk.remove_prefix(newline + 1);
      // A "\r" before the "\n" belongs to the terminator, even when it came in an earlier chunk.
      if (!tail.empty() && tail.back() == '\r')
        tail.remove_suffix(1);
      else if (tail.empty() && !pending_.empty() && pending_.back() == '\r')
        pending_.pop_back();
      lines.add(pending_, tail);
      pending_.clear();
    } else if (chunk.size() >= room) {
      // The limit is reached before the line ends: this much goes out as a piece of its own.
      lines.add(pending_, chunk.substr(0, room));
      pending_.clear();
      chunk.remove_prefix(room);
    } else {
      pending_.append(chunk);
      chunk = {};
    }
  }
}

void LineSplitter::finish(LineBatch& lines) {
  if (!pending_.empty()) lines.add(pending_);
  pending_.clear();
}

}  // namespace vellomire::supervision
