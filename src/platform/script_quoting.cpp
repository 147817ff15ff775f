/*
 * Quotes text for two script languages by escaping it character by character inside one pair of
 * delimiters.
 */
#include "platform/script_quoting.hpp"

namespace vellomire::platform {

std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    // A quote closes the quoted span, adds an escaped quote and reopens it, so it's becomes
    // 'it'\''s'.
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

std::string applescript_string(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    switch (c) {
      case '\\':
        quoted += "\\\\";
        break;
      case '"':
        quoted += "\\\"";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      // Any other byte, non-ASCII ones included, passes through unchanged.
      default:
        quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

}  // namespace vellomire::platform
