#pragma once
#include <chrono>

namespace vellomire::updates {

using namespace std::chrono_literals;

// When the periodic check runs. Production uses the defaults; tests shorten them.
struct CheckTimings {
  // From the moment the set-up hook starts the task to the first check.
  std::chrono::milliseconds first_check_delay = 5s;
  // From the end of one check to the start of the next, whatever its outcome.
  std::chrono::milliseconds check_interval = 21600s;
};

}  // namespace vellomire::updates
