#include "core/logging/console_sink.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "core/os_error.hpp"

namespace vellomire::log {

ConsoleSink::ConsoleSink(std::FILE* out, ErrorReporter report_error)
    : out_(out), report_error_(std::move(report_error)) {
  if (!report_error_) report_error_ = report_to_stderr;
}

void ConsoleSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  errno = 0;
  bool ok = std::fwrite(line.data(), 1, line.size(), out_) == line.size();
  ok = std::fflush(out_) == 0 && ok;
  if (!ok) {
    int err = errno;
    // The stream keeps its error flag otherwise, and every later line would look failed too.
    std::clearerr(out_);
    report_error_(fmt::format("could not write a log record to standard output: {}",
                              err != 0 ? os_error_text(err) : std::string("write failed")));
  }
}

}  // namespace vellomire::log
