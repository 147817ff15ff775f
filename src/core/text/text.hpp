#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// Text that came from outside (files, the server, the release host): checked, trimmed, and made
// fit for a message or a log record. The quoting forms differ in their bounds and in how they
// mark a cut, and each keeps its own, since messages and records show them as they are.
namespace vellomire::text {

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

// How much of a text from the release server a message or a log line shows.
inline constexpr std::size_t kMaxServerTextBytes = 256;
// Text cut to at most `limit` bytes (at a character boundary, with the number of bytes left
// out), so a hostile or broken server cannot flood the log.
std::string bounded(std::string_view text, std::size_t limit = kMaxServerTextBytes);
// The same, in double quotes with quotes, backslashes and control characters escaped.
std::string bounded_quoted(std::string_view text, std::size_t limit = kMaxServerTextBytes);

// How much of an encoded key or signature a message quotes.
inline constexpr std::size_t kMaxEncodedQuoteBytes = 1024;
// The text in double quotes as it is, without escapes; a longer one cut to `limit` bytes and
// marked with its length: "aaaa..." (5000 characters).
std::string quoted_as_is(std::string_view text, std::size_t limit = kMaxEncodedQuoteBytes);

}  // namespace vellomire::text
