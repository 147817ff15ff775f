#pragma once
#include <chrono>

namespace vellomire::shell {

using namespace std::chrono_literals;

// The tray's timings. Production uses the defaults; tests shorten them.
struct TrayTimings {
  // From a watcher's forgetting the icon (or a new watcher's arrival) to the registration that
  // answers it: a watcher that just dropped an item is given a moment to settle.
  std::chrono::milliseconds register_again_after = 1s;
  // The least time between two registrations: a watcher that keeps dropping the icon is asked
  // again and again, but never faster than this.
  std::chrono::milliseconds registration_spacing = 1s;
  // A registration that holds this long ends a loss: the next one is a new loss, and is logged.
  std::chrono::milliseconds registration_held_after = 5s;
  // From start to the desktop notification that no tray shows the icon.
  std::chrono::milliseconds no_tray_notice_after = 10s;
};

}  // namespace vellomire::shell
