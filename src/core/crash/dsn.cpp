/*
 * Checks and takes apart the crash-report connection string. parse reads the text left to right:
 * the scheme up to "://", then the authority up to the first "/", split at "@" into key and
 * optional secret and into host and optional port, then the path, whose last "/" sets off the
 * project id. Each part may hold only unreserved URL characters, so spaces, "%" escapes, a query
 * or a stray "@" make it fail. parse_crash_report_dsn turns any failure into kInvalidDsn and an
 * empty text into no connection string.
 */
#include "core/crash/dsn.hpp"

#include <algorithm>
#include <charconv>

namespace vellomire::crash {
namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The characters a URL carries without escaping; keys, host names and project ids use no others.
bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// True only for a non-empty string, so every part checked with it needs at least one character:
// "@host" with no key fails, and so does "host:" with no port.
bool all_of(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// At most five digits, so from_chars cannot overflow; leading zeros pass ("00080" is 80), while 0
// and anything above 65535 fail.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!all_of(text, is_digit) || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool is_ipv6_literal(std::string_view inside) {
  return all_of(inside, [](char c) { return is_hex(c) || c == ':' || c == '.'; }) &&
         inside.find(':') != std::string_view::npos;
}

// A path segment or project id: "." and ".." would name another path once resolved.
bool is_segment(std::string_view s) {
  return all_of(s, is_unreserved) && s != "." && s != "..";
}

// "/", or "/" followed by non-empty segments, each ending with "/".
bool is_path_prefix(std::string_view path) {
  // Example: "/a/b/" leaves "a/b/" and takes "a", then "b"; "//" leaves "/", whose empty first
  // segment fails.
  if (path.empty() || path.front() != '/' || path.back() != '/') return false;
  std::string_view rest = path.substr(1);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    if (!is_segment(rest.substr(0, slash))) return false;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

std::optional<Dsn> parse(std::string_view text) {
  Dsn dsn;
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  dsn.scheme = lower(text.substr(0, scheme_end));
  if (dsn.scheme != "https" && dsn.scheme != "http") return std::nullopt;
  text.remove_prefix(scheme_end + 3);

  auto path_start = text.find('/');
  if (path_start == std::string_view::npos) return std::nullopt;  // no project id
  std::string_view authority = text.substr(0, path_start);
  std::string_view path = text.substr(path_start);

  // The first "@" of the authority; a second one stays in the host and fails its check there, and
  // an "@" after the first "/" belongs to the path.
  auto at = authority.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view user = authority.substr(0, at);
  std::string_view host_port = authority.substr(at + 1);

  auto colon = user.find(':');
  std::string_view key = user.substr(0, colon);
  if (!all_of(key, is_unreserved)) return std::nullopt;
  dsn.public_key = std::string(key);
  if (colon != std::string_view::npos) {
    std::string_view secret = user.substr(colon + 1);
    // "key:" carries no secret, as in any URL with an empty password.
    if (!secret.empty()) {
      if (!all_of(secret, is_unreserved)) return std::nullopt;
      dsn.secret_key = std::string(secret);
    }
  }

  std::string_view port;
  bool has_port = false;
  // A bracketed IPv6 host: the address itself holds colons, so a port can only follow the "]".
  if (!host_port.empty() && host_port.front() == '[') {
    auto close = host_port.find(']');
    // close is at least 1 here, so "[]" checks an empty inside and fails.
    if (close == std::string_view::npos || !is_ipv6_literal(host_port.substr(1, close - 1)))
      return std::nullopt;
    dsn.host = std::string(host_port.substr(0, close + 1));
    std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      has_port = true;
    }
  } else {
    auto port_colon = host_port.find(':');
    std::string_view host = host_port.substr(0, port_colon);
    if (!all_of(host, is_unreserved)) return std::nullopt;
    dsn.host = std::string(host);
    if (port_colon != std::string_view::npos) {
      port = host_port.substr(port_colon + 1);
      has_port = true;
    }
  }
  if (has_port) {
    dsn.port = parse_port(port);
    if (!dsn.port) return std::nullopt;
  }

  // path always starts with "/", so a last slash exists. Example: "/a/7" gives project "7" and
  // prefix "/a/"; "/7/" gives an empty project and fails.
  auto last_slash = path.rfind('/');
  std::string_view project = path.substr(last_slash + 1);
  if (!is_segment(project)) return std::nullopt;
  if (!is_path_prefix(path.substr(0, last_slash + 1))) return std::nullopt;
  dsn.path = std::string(path.substr(0, last_slash + 1));
  dsn.project_id = std::string(project);
  return dsn;
}

}  // namespace

Result<std::optional<Dsn>> parse_crash_report_dsn(std::string_view text) {
  // An engaged result holding no value: reporting is off, which is not an error.
  if (text.empty()) return std::optional<Dsn>{};
  auto dsn = parse(text);
  if (!dsn) return fail(std::string(kInvalidDsn));
  return dsn;
}

}  // namespace vellomire::crash
