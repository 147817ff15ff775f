#include "core/logging/app_logger.hpp"

#include <cstdio>
#include <utility>
#include <vector>

#include "core/logging/console_sink.hpp"
#include "core/logging/line_formatter.hpp"

namespace vellomire::log {

Result<std::shared_ptr<const Logger>> make_app_logger(const std::filesystem::path& log_dir,
                                                      AppLoggerOptions options) {
  ErrorReporter report = options.report_error ? options.report_error : report_to_stderr;
  auto file = RotatingFileSink::open(
      log_dir, LogFileSettings{options.max_file_size, std::move(options.now), report,
                               std::move(options.rename_no_replace)});
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
  if (file) {
    (*file)->set_formatter(std::make_unique<LineFormatter>());
    sinks.push_back(std::move(*file));
  } else if (file.error().fault == LogFileFault::NotRegular) {
    // Someone else's FIFO or device under the log's name: as with a preference file of that
    // kind, the app goes on, and says once why the file stays empty.
    report(file.error().message + "; logging to standard output only");
  } else {
    return fail(file.error().message);
  }
  if (options.console) {
    const int fd = ::fileno(options.console);
    auto output = options.open_console ? options.open_console(fd) : make_polling_console_output(fd);
    auto console = std::make_shared<ConsoleSink>(std::move(output), report);
    console->set_formatter(std::make_unique<LineFormatter>());
    sinks.push_back(std::move(console));
  }
  return std::make_shared<const Logger>(std::move(sinks), options.threshold);
}

}  // namespace vellomire::log
