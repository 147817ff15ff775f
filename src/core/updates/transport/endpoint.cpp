/*
 * Turns configured updater endpoint text into URLs. read_endpoint percent-escapes the bytes a URL
 * cannot hold, parses the result as an absolute URL with Boost.URL and accepts only https.
 * expand_endpoint fills the {{name}} placeholders of such text and parses it again.
 */
#include "core/updates/transport/endpoint.hpp"

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <utility>

namespace vellomire::updates {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void append_encoded(std::string& out, unsigned char byte) {
  out += '%';
  out += kHex[byte >> 4];
  // Each byte becomes three characters: 0xE9 gives '%', kHex[14] = 'E' and kHex[9] = '9', so
  // "%E9".
  out += kHex[byte & 0xF];
}

// Bytes that may not appear in a URL as they are; '%' stays, since it starts an escape.
bool needs_escape_in_url(unsigned char c) {
  // Space and every byte below it, DEL, and all bytes from 0x80 up are escaped, so a multi-byte
  // UTF-8 character comes out as one escape per byte.
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}

std::string escape_for_url(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (needs_escape_in_url(c))
      append_encoded(out, c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// The running version as it goes into a URL: control characters, DEL, '+' and every
// non-ASCII byte escaped, the rest as it is.
std::string encode_version(std::string_view version) {
  std::string out;
  // Unlike escape_for_url, a space (0x20) is kept here, and '+' becomes "%2B".
  for (unsigned char c : version) {
    if (c < 0x20 || c >= 0x7F || c == '+')
      append_encoded(out, c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted value, so a value that itself contains the placeholder
  // is not replaced again and the loop always ends.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

Result<boost::urls::url> parse_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return fail("invalid endpoint URL: " + parsed.error().message());
  return boost::urls::url(*parsed);
}

}  // namespace

Result<std::string> read_endpoint(std::string_view text) {
  auto url = parse_url(escape_for_url(text));
  if (!url) return fail(url.error());
  if (url->scheme_id() != boost::urls::scheme::https)
    return fail(std::string(kInsecureEndpointMessage));
  return std::string(url->buffer());
}

Result<std::string> expand_endpoint(std::string_view endpoint, const UpdateTarget& target,
                                    std::string_view current_version) {
  const std::array<std::pair<std::string_view, std::string>, 4> variables{{
      {"current_version", encode_version(current_version)},
      {"target", target.os},
      {"arch", target.arch},
      {"bundle_type", target.bundle_type},
  }};
  std::string text(endpoint);
  // read_endpoint has already turned "{{arch}}" into "%7B%7Barch%7D%7D", so a read endpoint holds
  // the encoded form; the plain pass covers text that was not read first.
  for (const auto& [name, value] : variables)
    replace_all(text, "%7B%7B" + std::string(name) + "%7D%7D", value);
  for (const auto& [name, value] : variables)
    replace_all(text, "{{" + std::string(name) + "}}", value);
  auto url = parse_url(text);
  if (!url) return fail(url.error());
  return std::string(url->buffer());
}

}  // namespace vellomire::updates
