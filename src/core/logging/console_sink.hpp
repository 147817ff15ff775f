#pragma once
#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <mutex>

#include "core/logging/error_reporter.hpp"

namespace vellomire::log {

// The standard-output target: each line written whole and flushed at once, through the same
// stream the command line prints its answers on, so the two keep their order.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // `report_error` is told of every line that could not be written; standard error when empty.
  explicit ConsoleSink(std::FILE* out, ErrorReporter report_error = {});

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::FILE* out_;
  ErrorReporter report_error_;
};

}  // namespace vellomire::log
