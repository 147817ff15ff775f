#include "core/logging/text_escape.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>

namespace vellomire::log {
namespace {

bool plain(unsigned char c) {
  return (c >= 0x20 && c < 0x7F) || c == '\t';
}

// The length of the well-formed UTF-8 sequence at the start of `s` (no overlong forms, no
// surrogates, nothing past U+10FFFF), and its code point; 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, char32_t& code_point) {
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  code_point = cp;
  return length;
}

void append(spdlog::memory_buf_t& dest, std::string_view text) {
  dest.append(text.data(), text.data() + text.size());
}

}  // namespace

void append_escaped(std::string_view text, spdlog::memory_buf_t& dest) {
  std::size_t run = 0;  // the start of the bytes not yet appended, all of them kept as they are
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (plain(c)) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t length = c >= 0x80 ? utf8_sequence(text.substr(i), cp) : 0;
    if (length > 0 && cp > 0x9F) {
      i += length;
      continue;
    }
    append(dest, text.substr(run, i - run));
    if (length > 0) {
      fmt::format_to(std::back_inserter(dest), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
      i += length;
    } else if (c >= 0x80) {
      fmt::format_to(std::back_inserter(dest), "\\x{:02x}", c);
      ++i;
    } else {
      switch (c) {
        case '\n':
          append(dest, "\\n");
          break;
        case '\r':
          append(dest, "\\r");
          break;
        case '\0':
          append(dest, "\\0");
          break;
        default:
          fmt::format_to(std::back_inserter(dest), "\\u{{{:x}}}", c);
      }
      ++i;
    }
    run = i;
  }
  append(dest, text.substr(run));
}

std::string escaped(std::string_view text) {
  spdlog::memory_buf_t out;
  append_escaped(text, out);
  return {out.data(), out.size()};
}

}  // namespace vellomire::log
