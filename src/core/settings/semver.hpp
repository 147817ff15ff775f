#pragma once
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellomire::settings {

// MAJOR.MINOR.PATCH[-PRE][+BUILD]. Precedence ignores BUILD; a pre-release ranks below its
// release, and pre-release fields compare numerically when both are numbers.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;

  static std::optional<SemVer> parse(std::string_view text);
  [[nodiscard]] std::string to_string() const;
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

// A total order: precedence first, then build metadata, so that two versions differing only in
// their build are still ordered (no build ranks lowest; fields compare like pre-release ones).
// Deciding whether a release is newer uses this order.
std::strong_ordering compare_with_build(const SemVer& a, const SemVer& b);

}  // namespace vellomire::settings
