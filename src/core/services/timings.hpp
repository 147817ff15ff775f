#pragma once
#include <chrono>
#include <cstdint>

namespace vellomire {

// The port the launch tries first, and the one the state reports until a launch has chosen.
inline constexpr std::uint16_t kPreferredPort = 8030;

}  // namespace vellomire

namespace vellomire::supervision {

using namespace std::chrono_literals;

// Supervision timings, the launch's port search among them. Production uses the defaults;
// tests shorten them.
struct Timings {
  std::chrono::milliseconds port_wait_limit = 5s;
  std::chrono::milliseconds port_retry_pause = 100ms;
  std::chrono::milliseconds relaunch_pause = 2s;
  std::chrono::milliseconds sigterm_wait = 20s;
  std::chrono::milliseconds kill_wait = 5s;
  std::chrono::milliseconds wait_poll = 50ms;
  std::chrono::milliseconds kill_settle = 200ms;
};

}  // namespace vellomire::supervision
