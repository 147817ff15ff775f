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

// The longest one check of the release server may take, every endpoint's transfer and the
// reading of the manifest included. A host that answers slowly or not at all then fails that
// check instead of holding it, and the periodic checks behind it, for ever.
inline constexpr std::chrono::milliseconds kCheckDeadline = 60s;

}  // namespace vellomire::updates
