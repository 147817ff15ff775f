#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "core/logging/log.hpp"
#include "core/state/app.hpp"
#include "core/supervision/launch.hpp"
#include "core/supervision/log_text.hpp"
#include "core/text/utf8_lossy.hpp"

namespace vellomire::supervision {
namespace {

namespace asio = boost::asio;

enum class EndOf { Stale, Stopped, Unexpected };

// Whether `pid` is the recorded child, and if so whether a stop asked for its end. The flag is
// read under the slot lock, where a stop sets it, so the two always agree. An unexpected end
// empties the slot at once: a stop that comes later finds nothing to stop. A stopped child's
// record stays, without its handle, until the monitor has written its record of the end, so
// that the waiting stop always writes its own record after the monitor's.
EndOf take_end(App& app, SidecarSlot& slot, std::uint32_t pid) {
  std::unique_ptr<ChildHandle> released;
  {
    auto guard = slot.lock();
    if (!guard->has_value() || (*guard)->pid != pid) return EndOf::Stale;
    released = std::move((*guard)->child);
    if (app.state.shutdown_requested.load()) return EndOf::Stopped;
    guard->reset();
  }
  slot.changed.wake_all();
  return EndOf::Unexpected;
}

// Lets go of a stopped child's record; the stop waiting for it learns of it at once.
void clear_slot(SidecarSlot& slot, std::uint32_t pid) {
  {
    auto guard = slot.lock();
    if (guard->has_value() && (*guard)->pid == pid) guard->reset();
  }
  slot.changed.wake_all();
}

asio::awaitable<void> handle_termination(App& app, std::shared_ptr<SidecarSlot> slot,
                                         std::uint32_t pid) {
  switch (take_end(app, *slot, pid)) {
    case EndOf::Stale:
      log::info(log::kSidecar, "Ignoring stale termination event for sidecar {}", pid);
      co_return;
    case EndOf::Stopped:
      log::info(log::kSidecar, "Intentional shutdown, not restarting");
      clear_slot(*slot, pid);
      co_return;
    case EndOf::Unexpected:
      log::info(log::kSidecar, "Restarting in 2 seconds...");
      break;
  }
  asio::steady_timer pause(co_await asio::this_coro::executor);
  pause.expires_after(app.timings.relaunch_pause);
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));

  auto outcome = launch_sidecar(app, true);
  if (!outcome)
    log::error(log::kSidecar, "Failed to restart: {}", outcome.error());
  else if (*outcome == LaunchOutcome::StopRequested || *outcome == LaunchOutcome::Exiting)
    log::info(log::kSidecar, "Intentional shutdown, not restarting");
}

}  // namespace

asio::awaitable<void> monitor_sidecar(App& app, std::unique_ptr<EventStream> events,
                                      std::shared_ptr<SidecarSlot> slot, std::uint32_t pid) {
  for (;;) {
    std::optional<ProcessEvent> event = co_await events->next();
    if (!event) co_return;  // the slot keeps its record; nothing here can tell the child ended
    if (auto* out = std::get_if<StdoutLines>(&*event)) {
      for (std::string_view bytes : out->lines)
        log::info(log::kSidecar, "{}", text::decode_utf8_lossy(bytes));
    } else if (auto* err = std::get_if<StderrLines>(&*event)) {
      for (std::string_view bytes : err->lines)
        log::warn(log::kSidecar, "{}", text::decode_utf8_lossy(bytes));
    } else if (auto* error = std::get_if<RunnerError>(&*event)) {
      log::error(log::kSidecar, "{}", error->message);
    } else if (auto* end = std::get_if<Terminated>(&*event)) {
      log::error(log::kSidecar, "Process {} terminated with code: {}", pid,
                 format_exit_code(end->code));
      events.reset();  // what might follow is not read
      co_await handle_termination(app, std::move(slot), pid);
      co_return;
    }
  }
}

}  // namespace vellomire::supervision
