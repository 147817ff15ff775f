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

// Starts the server unless one is recorded; holds the slot lock for the whole launch.
Result<> spawn_and_monitor_sidecar(App& app);

// Stops the server: SIGTERM, wait, SIGKILL, wait. True when the server is known to be gone.
boost::asio::awaitable<bool> shutdown_sidecar(App& app);

boost::asio::awaitable<bool> wait_for_pid_exit(std::shared_ptr<SidecarSlot> slot, std::uint32_t pid,
                                               std::chrono::milliseconds limit,
                                               std::chrono::milliseconds poll);
bool send_sigterm(std::uint32_t pid);
void force_kill(const std::shared_ptr<SidecarSlot>& slot, std::uint32_t pid);

}  // namespace vellomire::supervision
