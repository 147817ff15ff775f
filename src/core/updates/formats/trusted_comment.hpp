#pragma once
#include <optional>
#include <string_view>

#include "core/result.hpp"

namespace vellomire::updates {

// The value of the first TAB-separated field of a trusted comment that begins with `name`
// ("version:", "channel:").
std::optional<std::string_view> comment_field(std::string_view trusted_comment,
                                              std::string_view name);

// The value of the first TAB-separated field of a trusted comment that begins "version:".
std::optional<std::string_view> signed_version(std::string_view trusted_comment);

// Accepts a trusted comment without a version field, or one whose version equals the version
// the release manifest announced (leading "v"s aside; as semantic versions when both are).
Result<> check_signed_version(std::string_view trusted_comment, std::string_view announced_version);

}  // namespace vellomire::updates
