#pragma once
#include <string>
#include <string_view>

namespace vellomire::prefs {

// Whether bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// Strips Unicode white space (the White_Space property) from both ends of valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);
// The text in double quotes with \" \\ and control characters escaped ("a\nb" -> "\"a\\nb\"").
std::string quoted(std::string_view text);

}  // namespace vellomire::prefs
