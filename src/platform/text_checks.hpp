#pragma once
#include <string_view>

namespace vellomire::platform {

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or values past
// U+10FFFF. Desktop entries and property lists both require it.
bool is_valid_utf8(std::string_view text);

}  // namespace vellomire::platform
