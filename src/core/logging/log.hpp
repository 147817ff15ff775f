#pragma once
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace spdlog::sinks {
class sink;
}

namespace vellomire::log {

enum class Level { Error, Warn, Info, Debug, Trace };

inline constexpr std::string_view kDefaultTarget = "vellomire_desktop_lib";
inline constexpr std::string_view kCli = "cli";
inline constexpr std::string_view kSidecar = "sidecar";
inline constexpr std::string_view kUpdater = "updater";

// The process-wide logger: records at or above `threshold` go to each sink in order, flushed
// per record. One record reaches every sink before the next one starts, so the file and the
// console always show records in the same order. Nothing that holds that lock waits for a
// reader: the console takes what it can without blocking.
class Logger {
 public:
  Logger(std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks, Level threshold);
  [[nodiscard]] bool enabled(Level level) const { return level <= threshold_; }
  [[nodiscard]] Level threshold() const { return threshold_; }
  // Never throws: a sink that fails is reported on standard error and the record is lost.
  void write(Level level, std::string_view target, std::string_view message) const noexcept;

 private:
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks_;
  Level threshold_;
  mutable std::mutex order_;
};

// Installs `logger` for the whole process and returns the one it replaced. Records written
// while none is installed are dropped.
std::shared_ptr<const Logger> install(std::shared_ptr<const Logger> logger);
std::shared_ptr<const Logger> current();

namespace detail {
// The installed logger's threshold as a number, -1 while none is installed. Kept apart from
// the logger itself so that a dropped record costs one relaxed load and a comparison, not a
// reference-count round trip on the shared logger.
inline std::atomic<int> installed_threshold{-1};
}  // namespace detail

inline bool enabled(Level level) {
  return static_cast<int>(level) <= detail::installed_threshold.load(std::memory_order_relaxed);
}
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void at(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  at(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  at(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  at(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  at(Level::Debug, target, format, std::forward<Args>(args)...);
}

}  // namespace vellomire::log
