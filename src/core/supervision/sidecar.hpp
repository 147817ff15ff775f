#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/result.hpp"
#include "core/state/app_state.hpp"

namespace vellomire {
struct App;
}

namespace vellomire::supervision {

// Starts the server unless one is recorded or the app is exiting; holds the slot lock for the
// whole launch.
Result<> spawn_and_monitor_sidecar(App& app);

// From now on no launch starts a server (a failed installation's relaunch, the monitor's). Taken
// under the slot lock, so a launch under way finishes first and its server is the one the
// following stop ends.
void mark_exiting(App& app);

// Stops the server: SIGTERM, wait, SIGKILL, wait. True when the server is known to be gone.
boost::asio::awaitable<bool> shutdown_sidecar(App& app);

// True once the slot is empty or holds another pid, false when `limit` passed first. Wakes when
// the monitor empties the slot; `poll` paces the looks at a slot changed without that notice.
boost::asio::awaitable<bool> wait_for_pid_exit(std::shared_ptr<SidecarSlot> slot, std::uint32_t pid,
                                               std::chrono::milliseconds limit,
                                               std::chrono::milliseconds poll);
// SIGTERM to the recorded child `pid` through its handle, never to a bare number. True when it
// was sent, or when that child is already gone (ended, or no longer in the slot); false, with a
// warning, when the system refused it.
bool send_sigterm(const std::shared_ptr<SidecarSlot>& slot, std::uint32_t pid);
void force_kill(const std::shared_ptr<SidecarSlot>& slot, std::uint32_t pid);

}  // namespace vellomire::supervision
