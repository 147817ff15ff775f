/*
 * Checks, trims, quotes and cuts UTF-8 text for messages and log records. decode is the one UTF-8
 * reader: is_valid_utf8 runs it over the whole input, and trim_unicode_whitespace runs it from
 * both ends. cut_point keeps every cut on a character boundary for the bounded forms. quoted does
 * the escaping, which quoted_bounded and bounded_quoted wrap around a cut prefix; bounded and
 * quoted_as_is add no escapes.
 */
#include "core/text/text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace vellomire::text {
namespace {

// Decodes one code point at `pos`; none for malformed input.
std::optional<char32_t> decode(std::string_view s, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  // pos must be below s.size(); each caller's loop condition ensures that before calling.
  std::uint8_t b0 = byte(pos);
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    // Example: "é" is C3 A9; C3 takes this branch with cp = 0x03, and the loop adds A9's low six
    // bits: (0x03 << 6) | 0x29 = 0xE9.
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + len > s.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    std::uint8_t b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, which is below 0x80, so it fails. Surrogates
  // and values past U+10FFFF fail too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  // pos moves only on success, so after a failure it still points at the byte that started the bad
  // sequence.
  pos += len;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Where a text cut to `limit` bytes ends: never between the bytes of one character.
std::size_t cut_point(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // Example: "aé" is 61 C3 A9; with limit 2, text[2] is the continuation byte A9, so the cut backs
  // up to 1 and keeps only "a".
  std::size_t at = limit;
  // Back up over UTF-8 continuation bytes so no character is split.
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

std::string omitted(std::size_t count) {
  // Nothing is appended when the whole text fit.
  return count == 0 ? std::string() : "… (" + std::to_string(count) + " more bytes)";
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (!decode(bytes, pos)) return false;
  }
  return true;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  // Leading: decode forwards until a non-space code point.
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    auto cp = decode(text, next);
    // A malformed byte stops trimming just as a non-space does, so invalid input is left untrimmed
    // from that point on.
    if (!cp || !is_white_space(*cp)) break;
    begin = next;
  }
  // Trailing: find the start of the last code point by skipping continuation bytes.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    auto cp = decode(text, probe);
    // probe must land exactly on end. If the bytes from start to end are not one whole code point,
    // such as a stray continuation byte, trimming stops.
    if (!cp || probe != end || !is_white_space(*cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    auto u = static_cast<unsigned char>(c);
    // U+0080..U+009F are control characters too; in UTF-8 they are C2 80..C2 9F.
    if (u == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += fmt::format("\\u{{{:x}}}", next);
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (u < 0x20 || u == 0x7F)
          out += fmt::format("\\u{{{:x}}}", u);
        else
          out += c;
    }
  }
  out += '"';
  return out;
}

std::string quoted_bounded(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return quoted(text);
  const std::size_t cut = cut_point(text, max_bytes);
  // The prefix is cut at a character boundary, so it may be shorter than max_bytes; the count
  // shown is the whole text's size.
  return fmt::format("{}... (cut, {} bytes in all)", quoted(text.substr(0, cut)), text.size());
}

std::string bounded(std::string_view text, std::size_t limit) {
  auto at = cut_point(text, limit);
  return std::string(text.substr(0, at)) + omitted(text.size() - at);
}

std::string bounded_quoted(std::string_view text, std::size_t limit) {
  auto at = cut_point(text, limit);
  return quoted(text.substr(0, at)) + omitted(text.size() - at);
}

std::string quoted_as_is(std::string_view text, std::size_t limit) {
  // This form has no escaping and no boundary check: a long text is cut at exactly limit bytes,
  // and the number shown is text.size().
  if (text.size() <= limit) return fmt::format("\"{}\"", text);
  return fmt::format("\"{}...\" ({} characters)", text.substr(0, limit), text.size());
}

}  // namespace vellomire::text
