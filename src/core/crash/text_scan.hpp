#pragma once
#include <charconv>
#include <optional>
#include <string_view>

// Small readers for the line-based texts of crash reports and memory maps.
namespace vellomire::crash {

// Splits off the first line of `text` (without its line feed).
inline std::string_view next_line(std::string_view& text) {
  auto end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  return line;
}

// The whole of `text` as a number in `base` (hexadecimal may carry "0x"); none otherwise.
template <class T>
std::optional<T> number(std::string_view text, int base = 10) {
  if (base == 16 && text.starts_with("0x")) text.remove_prefix(2);
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace vellomire::crash
