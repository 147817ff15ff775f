#include "core/logging/line_formatter.hpp"

#include <fmt/format.h>

#include <iterator>

#include "core/logging/civil_time.hpp"
#include "core/logging/level_names.hpp"
#include "core/logging/text_escape.hpp"

namespace vellomire::log {

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  auto second = std::chrono::floor<std::chrono::seconds>(msg.time.time_since_epoch()).count();
  if (second != cached_second_) {
    CivilTime t = to_civil_time(msg.time);
    auto result = fmt::format_to_n(cached_stamp_, sizeof cached_stamp_,
                                   "[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}]", t.year, t.month, t.day,
                                   t.hour, t.minute, t.second);
    cached_stamp_size_ = std::min(result.size, sizeof cached_stamp_);
    cached_second_ = second;
  }
  dest.append(cached_stamp_, cached_stamp_ + cached_stamp_size_);
  fmt::format_to(std::back_inserter(dest), "[{}][{}] ", level_word(msg.level),
                 fmt::string_view(msg.logger_name.data(), msg.logger_name.size()));
  // Records carry outside text (the server's output, values read from files): escaped here,
  // where every line of every target is made, so no record can forget it.
  append_escaped(std::string_view(msg.payload.data(), msg.payload.size()), dest);
  dest.push_back('\n');
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const {
  return std::make_unique<LineFormatter>();
}

}  // namespace vellomire::log
