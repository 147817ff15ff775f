#pragma once
#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "core/logging/console_output.hpp"
#include "core/logging/error_reporter.hpp"

namespace vellomire::log {

// The standard-output target. It never waits for the console: a line the console cannot take
// right now is dropped here (the log file keeps every record), and once the console takes
// writes again one line says how many were dropped. A line the console took only in part is
// finished before anything else, so the console shows whole lines only. The command line prints
// its answers to the same descriptor and flushes them before it logs, so the two keep order.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // `report_error` is told of every line that could not be written for a reason other than a
  // busy console; standard error when empty.
  explicit ConsoleSink(std::unique_ptr<ConsoleOutput> out, ErrorReporter report_error = {});
  // Over the stream's descriptor, with the portable non-waiting writes.
  explicit ConsoleSink(std::FILE* out, ErrorReporter report_error = {});

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  enum class Sent { Whole, Partly, Refused, Failed };
  Sent offer(std::string_view data);
  bool finish_pending();

  std::unique_ptr<ConsoleOutput> out_;
  ErrorReporter report_error_;
  // The unwritten end of a line the console took only in part.
  std::string pending_;
  // Lines dropped since the console last took one.
  std::uint64_t dropped_ = 0;
};

}  // namespace vellomire::log
