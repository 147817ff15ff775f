#pragma once
#include <string_view>

namespace vellomire::updates {

// Whether `text` is a date and time in RFC 3339 form: 2026-11-12T08:30:00Z, with optional
// fractional seconds and a Z or ±hh:mm offset; fields must name a real calendar moment (leap
// day checked, second 60 allowed for a leap second).
bool is_rfc3339(std::string_view text);

}  // namespace vellomire::updates
