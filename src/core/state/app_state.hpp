#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/desktop/shell.hpp"
#include "core/services/process_runner.hpp"
#include "core/services/timings.hpp"
#include "core/services/update_descriptor.hpp"
#include "core/state/locked.hpp"
#include "core/state/wakers.hpp"

namespace vellomire {

// The record in the server slot. `child` is empty once a force-kill took it; the record then
// stays, with its pid, until the monitor sees the termination.
struct SidecarProcess {
  std::uint32_t pid = 0;
  std::unique_ptr<supervision::ChildHandle> child;
};

// The server slot. Whoever empties it wakes `changed`, so that a stop waiting for its server to be
// gone learns of it at once instead of at its next look.
struct SidecarSlot : Locked<std::optional<SidecarProcess>> {
  Wakers changed;
  // The app is on its way out: no launch may start a server any more. Set under the slot lock
  // and read there by every launch, so a launch either finished before (and its server is
  // stopped by the exit path) or never starts.
  std::atomic<bool> exiting{false};
};

// The pending-update slot, with what the update flow keeps beside the descriptor.
struct PendingUpdateSlot : Locked<std::optional<updates::UpdateDescriptor>> {
  // An installation runs: another one does not start, and a check stores no update meanwhile.
  // Set and read under the slot's lock.
  std::atomic<bool> installing{false};
  // What the update item shows while an installation runs (disabled), so that a menu rebuilt
  // meanwhile shows it too. Main thread only.
  Locked<std::optional<std::string>> update_progress;
};

// The one record of process-wide mutable state. One lock per field; the only nesting is
// `sidecar` before `port`.
struct AppState {
  Locked<std::shared_ptr<desktop::CheckMenuItem>> autostart_item;
  Locked<std::shared_ptr<desktop::MenuItem>> update_item;
  std::shared_ptr<PendingUpdateSlot> pending_update = std::make_shared<PendingUpdateSlot>();
  std::shared_ptr<SidecarSlot> sidecar = std::make_shared<SidecarSlot>();
  Locked<std::uint16_t> port{kPreferredPort};
  std::atomic<bool> shutdown_requested{false};
};

}  // namespace vellomire
