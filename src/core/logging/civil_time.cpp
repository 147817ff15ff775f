#include "core/logging/civil_time.hpp"

#include <ctime>

namespace vellomire::log {

CivilTime to_civil_time(std::chrono::system_clock::time_point time) {
  // Whole seconds, rounded down also before 1970, so a line never shows a later second.
  auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!::localtime_r(&t, &tm) && !::gmtime_r(&t, &tm)) return CivilTime{};
  return CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace vellomire::log
