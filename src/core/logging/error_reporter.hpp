#pragma once
#include <functional>
#include <string_view>

namespace vellomire::log {

// Where the logger tells of its own failures (a lost record, a failed rotation): it cannot log
// them, so they go around it.
using ErrorReporter = std::function<void(std::string_view)>;

// Writes the text as one line to standard error.
void report_to_stderr(std::string_view text);

}  // namespace vellomire::log
