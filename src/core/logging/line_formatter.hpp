#pragma once
#include <spdlog/formatter.h>

#include <cstdint>
#include <memory>

namespace vellomire::log {

// One record as one line of the log file and of standard output:
// "[2026-03-01][14:05:09][INFO][sidecar] message\n", in the machine's local time. The message
// comes with its control characters and stray bytes escaped (text_escape.hpp).
// Not thread-safe on its own: each sink uses its own copy under its lock.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  [[nodiscard]] std::unique_ptr<spdlog::formatter> clone() const override;

 private:
  // The time stamp of the last record: records come many per second, the time-zone
  // conversion behind it is not free.
  std::int64_t cached_second_ = INT64_MIN;
  char cached_stamp_[32] = {};
  std::size_t cached_stamp_size_ = 0;
};

}  // namespace vellomire::log
