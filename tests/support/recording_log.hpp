#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logging/log.hpp"

namespace vellomire::test {

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
  bool operator==(const LogRecord&) const = default;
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
  // Waits until a record matches, up to `timeout`; true when one did.
  bool wait_for(const std::function<bool(const LogRecord&)>& match,
                std::chrono::milliseconds timeout) const;
  bool wait_for_message(std::string_view message, std::chrono::milliseconds timeout) const;
  [[nodiscard]] std::size_t count(std::string_view message) const;
  void clear();

  struct Store;

 private:
  std::shared_ptr<Store> store_;
  std::shared_ptr<const log::Logger> previous_;
};

}  // namespace vellomire::test
