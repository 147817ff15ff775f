/*
 * Parses, prints and orders semantic versions. parse strips the build part after the first '+',
 * then the pre-release part after the first '-', and reads what remains as exactly three numbers;
 * each part is checked by valid_identifiers. Ordering compares the three numbers, then pre-release
 * identifiers through compare_pre; compare_with_build adds the build identifiers as a last
 * tie-break, using the same identifier comparison.
 */
#include "core/settings/semver.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace vellomire::settings {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Rejects leading zeros ("01") and values beyond 64 bits, which from_chars reports as out of
// range.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Always yields at least one part: "" gives one empty part and "1..2" gives an empty middle one,
// which callers reject.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto at = s.find(sep, start);
    parts.push_back(s.substr(start, at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

bool valid_identifiers(std::string_view s, bool numeric_without_zero) {
  for (auto part : split(s, '.')) {
    if (part.empty() ||
        part.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-") !=
            std::string_view::npos)
      return false;
    // Leading zeros are refused only in numeric pre-release identifiers; build metadata may keep
    // "007".
    if (numeric_without_zero && is_digits(part) && part.size() > 1 && part.front() == '0')
      return false;
  }
  return true;
}

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  auto pa = split(a, '.');
  auto pb = split(b, '.');
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    bool na = is_digits(pa[i]);
    bool nb = is_digits(pb[i]);
    if (na && nb) {
      // Numerically, without parsing (the digits may be many); leading zeros, allowed in build
      // metadata only, break a tie.
      auto va = pa[i].substr(std::min(pa[i].find_first_not_of('0'), pa[i].size()));
      auto vb = pb[i].substr(std::min(pb[i].find_first_not_of('0'), pb[i].size()));
      if (auto c = va.size() <=> vb.size(); c != 0) return c;
      if (auto c = va.compare(vb) <=> 0; c != 0) return c;
      // "007" against "7": both strip to "7", so the longer text "007" ranks higher.
      if (auto c = pa[i].size() <=> pb[i].size(); c != 0) return c;
    } else if (na != nb) {
      // A numeric identifier ranks below an alphanumeric one.
      return na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = pa[i].compare(pb[i]) <=> 0; c != 0) {
      return c;
    }
  }
  // With all shared fields equal, the longer list ranks higher: "alpha" < "alpha.1".
  return pa.size() <=> pb.size();
}

std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return b.size() <=> a.size();  // no pre-release ranks higher
  return compare_identifiers(a, b);
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // Build is split off first, so a '-' inside it stays there: "1.2.3-rc.1+b-7" gives build "b-7",
  // then pre "rc.1".
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // The first '-' starts the pre-release, which may itself hold more dashes ("1.0.0-a-b" has pre
  // "a-b").
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = parse_number(core[0]);
  auto minor = parse_number(core[1]);
  auto patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  return compare_pre(a.pre, b.pre);
}

std::strong_ordering compare_with_build(const SemVer& a, const SemVer& b) {
  if (auto c = a <=> b; c != 0) return c;
  // When one build is empty, comparing sizes ranks that version lower; both empty compare equal.
  if (a.build.empty() || b.build.empty()) return a.build.size() <=> b.build.size();
  return compare_identifiers(a.build, b.build);
}

}  // namespace vellomire::settings
