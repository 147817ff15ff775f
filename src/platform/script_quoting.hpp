#pragma once
#include <string>
#include <string_view>

namespace vellomire::platform {

// One word for a POSIX shell whatever the text holds: single quotes, with each single quote in
// the text written as '\''.
std::string shell_quote(std::string_view text);

// An AppleScript string literal holding exactly the text: backslashes and double quotes escaped,
// line breaks and tabs written as \n, \r and \t.
std::string applescript_string(std::string_view text);

}  // namespace vellomire::platform
