/*
 * Translates between the app's five levels and spdlog's: to_spdlog maps each Level to its spdlog
 * level, and level_word gives the word a log line shows.
 */
#include "core/logging/level_names.hpp"

namespace vellomire::log {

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
  // Reached only for a value outside the five enumerators; such a level logs as info.
  return spdlog::level::info;
}

std::string_view level_word(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::trace:
    default:
      return "TRACE";
  }
}

}  // namespace vellomire::log
