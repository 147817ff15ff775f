#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "core/result.hpp"
#include "core/state/app_state.hpp"

namespace vellomire {
struct App;
}

namespace vellomire::supervision {

enum class LaunchOutcome {
  Started,
  AlreadyRecorded,  // a server is in the slot; nothing was done
  StopRequested,    // a relaunch found a stop requested and left the server down
  Exiting,          // the app is on its way out; nothing was started
};

// The launch behind spawn_and_monitor_sidecar. A relaunch passes `yield_to_stop`, so that a stop
// requested while it waited does not get a new server; it looks under the slot lock, where no
// stop can slip in between the look and the start.
Result<LaunchOutcome> launch_sidecar(App& app, bool yield_to_stop);

// Forwards the child's output to the log until it ends, then clears the slot and relaunches
// unless a stop was requested.
boost::asio::awaitable<void> monitor_sidecar(App& app, std::unique_ptr<EventStream> events,
                                             std::shared_ptr<SidecarSlot> slot, std::uint32_t pid);

}  // namespace vellomire::supervision
