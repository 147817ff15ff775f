#pragma once
#include <string>
#include <string_view>

namespace vellomire::text {

// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD, the way the
// server's output reaches the log.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace vellomire::text
