#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "core/logging/log.hpp"

namespace vellomire::test {

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
  bool operator==(const LogRecord&) const = default;
  // How a failing expectation shows a record: "[INFO][sidecar] text".
  friend void PrintTo(const LogRecord& r, std::ostream* os) {
    static constexpr const char* kLevels[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    *os << '[' << kLevels[static_cast<int>(r.level)] << "][" << r.target << "] " << r.message;
  }
};

// A record with the moment the sink received it, for benchmarks that time the gap between two.
struct TimedRecord {
  LogRecord record;
  std::chrono::steady_clock::time_point at;
};

// Installs a logger that records every record (threshold: information) for its lifetime and
// puts the previous logger back afterwards.
class RecordingLog {
 public:
  explicit RecordingLog(log::Level threshold = log::Level::Info);
  ~RecordingLog();
  RecordingLog(const RecordingLog&) = delete;
  RecordingLog& operator=(const RecordingLog&) = delete;

  [[nodiscard]] std::vector<LogRecord> records() const;
  // Records of one target, in order.
  [[nodiscard]] std::vector<LogRecord> records(std::string_view target) const;
  [[nodiscard]] std::vector<TimedRecord> timed_records() const;
  // Waits until a record matches, up to `timeout`; true when one did.
  bool wait_for(const std::function<bool(const LogRecord&)>& match,
                std::chrono::milliseconds timeout) const;
  bool wait_for_message(std::string_view message, std::chrono::milliseconds timeout) const;
  // Waits until `done` holds for all records so far (called with the records locked: it must
  // not call back into this log).
  bool wait_until(const std::function<bool(const std::vector<LogRecord>&)>& done,
                  std::chrono::milliseconds timeout) const;
  [[nodiscard]] std::size_t count(std::string_view message) const;
  void clear();

  struct Store;

 private:
  std::shared_ptr<Store> store_;
  std::shared_ptr<const log::Logger> previous_;
};

}  // namespace vellomire::test
