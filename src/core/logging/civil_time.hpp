#pragma once
#include <chrono>

namespace vellomire::log {

// A moment as the machine's wall clock shows it, to the second.
struct CivilTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  bool operator==(const CivilTime&) const = default;
};

// Local time of the machine; UTC when the local offset cannot be determined.
CivilTime to_civil_time(std::chrono::system_clock::time_point time);

}  // namespace vellomire::log
