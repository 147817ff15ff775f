#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace vellomire::prefs {

// Whether bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// Strips Unicode white space (the White_Space property) from both ends of valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);
// The text in double quotes with \" \\ and control characters escaped ("a\nb" -> "\"a\\nb\"").
std::string quoted(std::string_view text);

// How much of an outside value a log record shows.
inline constexpr std::size_t kMaxQuotedBytes = 80;
// The quoted form of at most the first `max_bytes` bytes of the text (cut at a character
// boundary); a longer text is marked as cut: "aaaa"... (cut, 5000 bytes in all).
std::string quoted_bounded(std::string_view text, std::size_t max_bytes = kMaxQuotedBytes);

}  // namespace vellomire::prefs
