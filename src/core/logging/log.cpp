#include "core/logging/log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

#include <cstdio>
#include <exception>
#include <mutex>

#include "core/logging/level_names.hpp"

namespace vellomire::log {
namespace {

std::atomic<std::shared_ptr<const Logger>>& installed() {
  static std::atomic<std::shared_ptr<const Logger>> logger;
  return logger;
}

// Serialises installs so that the published threshold always belongs to the installed logger.
std::mutex& install_mutex() {
  static std::mutex mutex;
  return mutex;
}

void report_sink_failure(const char* what) noexcept {
  std::fprintf(stderr, "vellomire-desktop: a log record was lost: %s\n", what);
  std::fflush(stderr);
}

}  // namespace

Logger::Logger(std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks, Level threshold)
    : sinks_(std::move(sinks)), threshold_(threshold) {}

void Logger::write(Level level, std::string_view target, std::string_view message) const noexcept {
  if (!enabled(level)) return;
  // Taken before the time stamp, so that stamps never run backwards down the file.
  std::lock_guard lock(order_);
  // One message, one time stamp: every sink writes the same line.
  spdlog::details::log_msg msg(
      spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
      spdlog::string_view_t(message.data(), message.size()));
  for (const auto& sink : sinks_) {
    try {
      sink->log(msg);
      sink->flush();
    } catch (const std::exception& e) {
      report_sink_failure(e.what());
    } catch (...) {
      report_sink_failure("unknown error");
    }
  }
}

std::shared_ptr<const Logger> install(std::shared_ptr<const Logger> logger) {
  std::lock_guard lock(install_mutex());
  int threshold = logger ? static_cast<int>(logger->threshold()) : -1;
  auto previous = installed().exchange(std::move(logger));
  detail::installed_threshold.store(threshold, std::memory_order_relaxed);
  return previous;
}

std::shared_ptr<const Logger> current() {
  return installed().load();
}

void write(Level level, std::string_view target, std::string_view message) {
  if (auto logger = current()) logger->write(level, target, message);
}

}  // namespace vellomire::log
