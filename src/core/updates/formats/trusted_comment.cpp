/*
 * Reads TAB-separated fields from a minisign trusted comment and checks that the "version:" field
 * agrees with the version the manifest announced. Both versions are compared as semantic versions
 * when both parse, and as raw text otherwise.
 */
#include "core/updates/formats/trusted_comment.hpp"

#include <string>

#include "core/settings/semver.hpp"

namespace vellomire::updates {
namespace {

constexpr std::string_view kVersionField = "version:";

std::string_view without_leading_v(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  return text;
}

bool same_version(std::string_view signed_text, std::string_view announced_text) {
  const auto a = without_leading_v(signed_text);
  const auto b = without_leading_v(announced_text);
  const auto signed_semver = settings::SemVer::parse(a);
  const auto announced_semver = settings::SemVer::parse(b);
  // Build metadata counts: two builds of one version are different archives.
  if (signed_semver && announced_semver)
    return settings::compare_with_build(*signed_semver, *announced_semver) == 0;
  // When either side is not a semantic version the texts must match exactly after the 'v's are
  // stripped. For example, "v2024a" equals "2024a".
  return a == b;
}

}  // namespace

std::optional<std::string_view> comment_field(std::string_view trusted_comment,
                                              std::string_view name) {
  for (;;) {
    const auto tab = trusted_comment.find('\t');
    const auto field = trusted_comment.substr(0, tab);
    // The value is the rest of the field exactly as given, spaces included: "version:1.2.0" gives
    // "1.2.0".
    if (field.starts_with(name)) return field.substr(name.size());
    if (tab == std::string_view::npos) return std::nullopt;
    // Skips past the TAB. A comment ending in a TAB yields an empty last field, which still gets
    // checked.
    trusted_comment.remove_prefix(tab + 1);
  }
}

std::optional<std::string_view> signed_version(std::string_view trusted_comment) {
  return comment_field(trusted_comment, kVersionField);
}

Result<> check_signed_version(std::string_view trusted_comment,
                              std::string_view announced_version) {
  const auto version = signed_version(trusted_comment);
  // A comment with no version field is accepted as it stands.
  if (!version || same_version(*version, announced_version)) return {};
  return fail("The update was signed for version " + std::string(*version) +
              " but the update endpoint announced version " + std::string(announced_version) +
              ". The endpoint response may have been tampered with to force installing a "
              "different release.");
}

}  // namespace vellomire::updates
