#pragma once
#include <spdlog/common.h>

#include <string>
#include <string_view>

namespace vellomire::log {

// A record's text as a log line shows it: whatever another program put in it (the server's
// output, a crafted file) cannot end the line early, start a forged one, move the cursor or
// colour a terminal, and leaves `grep` a text file. Every control character but TAB is written
// as an escape (\n \r \0, otherwise \u{1b}; the C1 controls U+0080 to U+009F too), each byte
// that is not part of valid UTF-8 as \xNN; everything else, valid multi-byte UTF-8 included,
// stays as it is. A text with none of these is appended unchanged.
void append_escaped(std::string_view text, spdlog::memory_buf_t& dest);

// The same, as a string.
std::string escaped(std::string_view text);

}  // namespace vellomire::log
