#pragma once
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/updates/formats/platform_target.hpp"

namespace vellomire::updates {

inline constexpr std::string_view kInsecureEndpointMessage =
    "The configured updater endpoint must use a secure protocol like `https`.";

// Reads an endpoint as a URL library would: characters a URL cannot hold as they are (braces,
// spaces, non-ASCII bytes) come back percent-encoded. Fails when the text is no absolute URL,
// and with the insecure-endpoint message when its scheme is not https.
Result<std::string> read_endpoint(std::string_view text);

// The endpoint variables filled in: each placeholder's percent-encoded form first, then its
// plain form, in the order current_version, target, arch, bundle_type; the text is then read as
// a URL again.
Result<std::string> expand_endpoint(std::string_view endpoint, const UpdateTarget& target,
                                    std::string_view current_version);

}  // namespace vellomire::updates
