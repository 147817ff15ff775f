#pragma once
#include <functional>
#include <memory>
#include <string_view>

namespace vellomire::log {

class ConsoleOutput;

// Where the logger tells of its own failures (a lost record, a failed rotation): it cannot log
// them, so they go around it.
using ErrorReporter = std::function<void(std::string_view)>;

// Writes the text as one line to standard error.
void report_to_stderr(std::string_view text);

// The same line through `out` (standard error), never waiting: a report that standard error
// cannot take right now is dropped, so a stalled terminal cannot hold a sink's lock.
ErrorReporter make_console_reporter(std::unique_ptr<ConsoleOutput> out);

}  // namespace vellomire::log
