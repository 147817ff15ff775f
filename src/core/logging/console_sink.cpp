/*
 * Writes formatted records to the console through offer, which sorts each attempt into whole,
 * partly, refused or failed. The unwritten end of a partial line waits in pending_, and
 * finish_pending completes it before anything new. Records that meet a busy console raise
 * dropped_, and the next record that gets through is preceded by one notice giving that count.
 * spdlog's base_sink holds its mutex around sink_it_, which guards both fields.
 */
#include "core/logging/console_sink.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "core/logging/log.hpp"
#include "core/os_error.hpp"

namespace vellomire::log {

ConsoleSink::ConsoleSink(std::unique_ptr<ConsoleOutput> out, ErrorReporter report_error)
    : out_(std::move(out)), report_error_(std::move(report_error)) {
  if (!report_error_) report_error_ = report_to_stderr;
}

ConsoleSink::ConsoleSink(std::FILE* out, ErrorReporter report_error)
    : ConsoleSink(make_polling_console_output(::fileno(out)), std::move(report_error)) {}

ConsoleSink::Sent ConsoleSink::offer(std::string_view data) {
  ConsoleWrite result = out_->write_some(data);
  if (result.written == data.size()) return Sent::Whole;
  if (result.error == EAGAIN) {
    // Nothing was taken, so the caller counts the line as dropped; a real failure below is
    // reported instead and not counted.
    if (result.written == 0) return Sent::Refused;
    pending_.assign(data.substr(result.written));
    return Sent::Partly;
  }
  report_error_(fmt::format("could not write a log record to standard output: {}",
                            os_error_text(result.error)));
  return Sent::Failed;
}

bool ConsoleSink::finish_pending() {
  if (pending_.empty()) return true;
  ConsoleWrite result = out_->write_some(pending_);
  if (result.written == pending_.size()) {
    pending_.clear();
    return true;
  }
  if (result.error == EAGAIN) {
    pending_.erase(0, result.written);
    return false;
  }
  // A console that fails for good will not take the rest either.
  pending_.clear();
  report_error_(fmt::format("could not write a log record to standard output: {}",
                            os_error_text(result.error)));
  // True so that the new record is still tried, rather than counted as dropped.
  return true;
}

void ConsoleSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (!finish_pending()) {
    ++dropped_;
    return;
  }
  if (dropped_ > 0) {
    const std::string text = fmt::format(
        "Dropped {} log lines that standard output was not accepting; the log file has them",
        dropped_);
    const std::string_view target = kDefaultTarget;
    spdlog::details::log_msg notice(
        msg.time, spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
        spdlog::level::warn, spdlog::string_view_t(text.data(), text.size()));
    spdlog::memory_buf_t notice_line;
    formatter_->format(notice, notice_line);
    switch (offer(std::string_view(notice_line.data(), notice_line.size()))) {
      case Sent::Refused:
        // This record is lost too, so the count grows, and the next notice says Dropped 4 where
        // this one said 3.
        ++dropped_;
        return;
      case Sent::Partly:
        dropped_ = 1;  // this record; the notice is finished first
        return;
      case Sent::Whole:
      case Sent::Failed:
        dropped_ = 0;
        break;
    }
  }
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  // A partial write leaves its rest in pending_ for the next record; a failure was already
  // reported and is not counted.
  if (offer(std::string_view(line.data(), line.size())) == Sent::Refused) ++dropped_;
}

}  // namespace vellomire::log
