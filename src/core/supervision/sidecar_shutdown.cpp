#include <signal.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logging/log.hpp"
#include "core/state/app.hpp"
#include "core/supervision/log_text.hpp"
#include "core/supervision/sidecar.hpp"

namespace vellomire::supervision {
namespace {

namespace asio = boost::asio;
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

asio::awaitable<void> pause_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

bool send_sigterm(const std::shared_ptr<SidecarSlot>& slot, std::uint32_t pid) {
  std::shared_ptr<ChildSignaller> signaller;
  {
    auto guard = slot->lock();
    // Gone from the slot: its end has been processed, there is nobody left to ask.
    if (!guard->has_value() || (*guard)->pid != pid) return true;
    // Without a handle a kill is already under way.
    if (!(*guard)->child) return true;
    signaller = (*guard)->child->signaller();
  }
  // A child that has ended is reported by its monitor soon; asking it to end is moot.
  auto sent = signaller->send(SIGTERM);
  if (sent) return true;
  log::warn(log::kSidecar, "SIGTERM failed: {}", sent.error());
  return false;
}

void force_kill(const std::shared_ptr<SidecarSlot>& slot, std::uint32_t pid) {
  {
    auto guard = slot->lock();
    if (!guard->has_value()) return;
    if ((*guard)->pid != pid) {
      log::info(log::kSidecar, "Not force-killing sidecar {}; current sidecar is {}", pid,
                (*guard)->pid);
      return;
    }
    if (!(*guard)->child) return;  // a kill is already under way
  }
  std::unique_ptr<ChildHandle> child;
  {
    // The slot may have changed since the look above; only the same record loses its handle.
    auto guard = slot->lock();
    if (!guard->has_value() || (*guard)->pid != pid || !(*guard)->child) return;
    child = std::move((*guard)->child);
  }
  if (auto killed = child->kill(); !killed)
    log::error(log::kSidecar, "Failed to force-kill sidecar {}: {}", pid, killed.error());
}

asio::awaitable<bool> wait_for_pid_exit(std::shared_ptr<SidecarSlot> slot, std::uint32_t pid,
                                        std::chrono::milliseconds limit,
                                        std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto executor = co_await asio::this_coro::executor;
  // Woken by the monitor when it empties the slot, and by the look-again timer below.
  auto wake = std::make_shared<WakeChannel>(executor, 1);
  const Wakers::Token registration =
      slot->changed.add([wake] { wake->try_send(boost::system::error_code{}); });
  for (;;) {
    {
      auto guard = slot->lock();
      if (!guard->has_value() || (*guard)->pid != pid) co_return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    auto look_again = std::make_shared<asio::steady_timer>(executor);
    look_again->expires_at(std::min(deadline, now + poll));
    look_again->async_wait([wake, look_again](boost::system::error_code) {
      wake->try_send(boost::system::error_code{});
    });
    co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
    look_again->cancel();
  }
}

asio::awaitable<bool> shutdown_sidecar(App& app) {
  const Timings& t = app.timings;
  std::shared_ptr<SidecarSlot> slot = app.state.sidecar;
  std::optional<std::uint32_t> pid;
  {
    // Set under the slot lock: a launch under way finishes first, so its reset of the flag can
    // not undo this stop, and the child it started is the one stopped here.
    auto guard = slot->lock();
    app.state.shutdown_requested.store(true);
    if (guard->has_value()) pid = (*guard)->pid;
  }
  if (!pid) co_return true;

  log::info(log::kSidecar, "Shutting down Vellomire server (pid {})...", *pid);
  if (!send_sigterm(slot, *pid)) {
    log::warn(log::kSidecar, "Could not send SIGTERM; escalating to force-kill");
    force_kill(slot, *pid);
    const bool gone = co_await wait_for_pid_exit(slot, *pid, t.kill_wait, t.wait_poll);
    co_await pause_for(t.kill_settle);
    co_return gone;
  }
  if (co_await wait_for_pid_exit(slot, *pid, t.sigterm_wait, t.wait_poll)) {
    log::info(log::kSidecar, "Vellomire server stopped");
    co_return true;
  }
  log::warn(log::kSidecar, "Sidecar did not exit within {}; forcing",
            format_duration(t.sigterm_wait));
  force_kill(slot, *pid);
  const bool gone = co_await wait_for_pid_exit(slot, *pid, t.kill_wait, t.wait_poll);
  if (!gone)
    log::error(log::kSidecar, "Sidecar {} still has not reported termination after force-kill",
               *pid);
  co_await pause_for(t.kill_settle);
  co_return gone;
}

}  // namespace vellomire::supervision
