/*
 * Two ways to tell of logger failures around the logger: a flushed, blocking write to stderr, or a
 * line through a non-waiting output that every copy of the returned function shares under one
 * mutex.
 */
#include "core/logging/error_reporter.hpp"

#include <cstdio>
#include <mutex>
#include <string>

#include "core/logging/console_output.hpp"

namespace vellomire::log {

void report_to_stderr(std::string_view text) {
  // %.*s because the view need not end in a NUL.
  std::fprintf(stderr, "vellomire-desktop: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

ErrorReporter make_console_reporter(std::unique_ptr<ConsoleOutput> out) {
  struct Shared {
    std::mutex mutex;
    std::unique_ptr<ConsoleOutput> out;
  };
  auto shared = std::make_shared<Shared>();
  shared->out = std::move(out);
  return [shared](std::string_view text) {
    const std::string line = "vellomire-desktop: " + std::string(text) + "\n";
    std::lock_guard lock(shared->mutex);
    (void)shared->out->write_some(line);
  };
}

}  // namespace vellomire::log
