#include "core/text/utf8_lossy.hpp"

#include <cstddef>
#include <cstdint>

namespace vellomire::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Lead {
  std::size_t continuation_bytes;
  std::uint8_t second_low;
  std::uint8_t second_high;
};

// The lead byte decides how many bytes follow and which second byte is allowed, which rules out
// overlong forms, surrogates and values above U+10FFFF.
bool classify(std::uint8_t b, Lead& lead) {
  if (b >= 0xC2 && b <= 0xDF)
    lead = {1, 0x80, 0xBF};
  else if (b == 0xE0)
    lead = {2, 0xA0, 0xBF};
  else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF)
    lead = {2, 0x80, 0xBF};
  else if (b == 0xED)
    lead = {2, 0x80, 0x9F};
  else if (b == 0xF0)
    lead = {3, 0x90, 0xBF};
  else if (b >= 0xF1 && b <= 0xF3)
    lead = {3, 0x80, 0xBF};
  else if (b == 0xF4)
    lead = {3, 0x80, 0x8F};
  else
    return false;
  return true;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    Lead lead{};
    if (!classify(b, lead)) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Consume the longest valid prefix; the byte that breaks it starts the next round.
    std::size_t j = i + 1;
    bool complete = true;
    for (std::size_t k = 0; k < lead.continuation_bytes; ++k, ++j) {
      if (j >= bytes.size()) {
        complete = false;
        break;
      }
      const auto c = static_cast<std::uint8_t>(bytes[j]);
      const std::uint8_t low = k == 0 ? lead.second_low : 0x80;
      const std::uint8_t high = k == 0 ? lead.second_high : 0xBF;
      if (c < low || c > high) {
        complete = false;
        break;
      }
    }
    if (complete)
      out.append(bytes.substr(i, j - i));
    else
      out += kReplacement;
    i = j;
  }
  return out;
}

}  // namespace vellomire::text
