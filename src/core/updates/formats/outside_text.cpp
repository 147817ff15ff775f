/*
 * Cuts outside text to a byte limit at a UTF-8 character boundary and appends how many bytes were
 * dropped, either plain or quoted.
 */
#include "core/updates/formats/outside_text.hpp"

#include "core/prefs/text.hpp"

namespace vellomire::updates {
namespace {

std::size_t cut_point(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t at = limit;
  // Back up over UTF-8 continuation bytes so no character is split.
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

std::string omitted(std::size_t count) {
  return count == 0 ? std::string() : "… (" + std::to_string(count) + " more bytes)";
}

}  // namespace

std::string bounded(std::string_view text, std::size_t limit) {
  auto at = cut_point(text, limit);
  return std::string(text.substr(0, at)) + omitted(text.size() - at);
}

std::string bounded_quoted(std::string_view text, std::size_t limit) {
  auto at = cut_point(text, limit);
  return prefs::quoted(text.substr(0, at)) + omitted(text.size() - at);
}

}  // namespace vellomire::updates
