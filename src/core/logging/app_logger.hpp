#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/logging/console_output.hpp"
#include "core/logging/error_reporter.hpp"
#include "core/logging/log.hpp"
#include "core/logging/rotating_file_sink.hpp"
#include "core/result.hpp"

namespace vellomire::log {

struct AppLoggerOptions {
  Level threshold = Level::Info;
  std::uint64_t max_file_size = kMaxLogFileSize;
  // Names rotated files; the system clock when empty. Lines carry the moment of their record.
  std::function<std::chrono::system_clock::time_point()> now;
  // The second target, after the file; none when null.
  std::FILE* console = stdout;
  // How the console's descriptor is written without waiting; the portable polling writes when
  // empty. The platform layer offers a descriptor of the console's own.
  std::function<std::unique_ptr<ConsoleOutput>(int fd)> open_console;
  // Moves a full file to its dated name without replacing a file already there; the portable
  // link-and-unlink when empty.
  NoReplaceRename rename_no_replace;
  // Told of records that could not be written; standard error when empty.
  ErrorReporter report_error;
};

// The application's logger: every record at or above the threshold goes to
// <log_dir>/vellomire-desktop.log and then to the console. Fails with a readable message when
// the folder cannot be created or the file cannot be opened. When the log's name is taken by
// something other than a regular file, the logger writes to the console alone and says so once
// through `report_error`.
Result<std::shared_ptr<const Logger>> make_app_logger(const std::filesystem::path& log_dir,
                                                      AppLoggerOptions options = {});

}  // namespace vellomire::log
