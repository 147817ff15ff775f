#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace vellomire::updates {

// Text that came from the release server, made fit for a message or a log line: cut to at most
// `limit` bytes (at a character boundary, with the number of bytes left out) so a hostile or
// broken server cannot flood the log.
std::string bounded(std::string_view text, std::size_t limit = 256);
// The same, in double quotes with quotes, backslashes and control characters escaped.
std::string bounded_quoted(std::string_view text, std::size_t limit = 256);

}  // namespace vellomire::updates
