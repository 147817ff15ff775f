#include "core/logging/log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

#include <atomic>

namespace vellomire::log {
namespace {

std::atomic<std::shared_ptr<const Logger>>& installed() {
  static std::atomic<std::shared_ptr<const Logger>> logger;
  return logger;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

}  // namespace

Logger::Logger(std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks, Level threshold)
    : sinks_(std::move(sinks)), threshold_(threshold) {}

void Logger::write(Level level, std::string_view target, std::string_view message) const {
  if (!enabled(level)) return;
  spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                               to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
  for (const auto& sink : sinks_) {
    sink->log(msg);
    sink->flush();
  }
}

std::shared_ptr<const Logger> install(std::shared_ptr<const Logger> logger) {
  return installed().exchange(std::move(logger));
}

std::shared_ptr<const Logger> current() { return installed().load(); }

bool enabled(Level level) {
  auto logger = current();
  return logger && logger->enabled(level);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (auto logger = current()) logger->write(level, target, message);
}

}  // namespace vellomire::log
