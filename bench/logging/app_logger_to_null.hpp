#pragma once
// The application logger as the app sets it up, its console a /dev/null stream that the caller
// keeps (and closes once the logger is gone): what the logging benchmarks time.
#include <cstdio>
#include <filesystem>

#include "core/logging/app_logger.hpp"
#include "platform/process_io.hpp"

namespace vellomire::bench {

inline vellomire::Result<std::shared_ptr<const log::Logger>> app_logger_to_null(
    const std::filesystem::path& log_dir, std::FILE* console) {
  log::AppLoggerOptions options;
  options.console = console;
  options.open_console = platform::open_console_output;
  options.rename_no_replace = platform::rename_no_replace;
  return log::make_app_logger(log_dir, std::move(options));
}

}  // namespace vellomire::bench
