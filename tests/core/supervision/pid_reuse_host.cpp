// Runs inside fresh user, pid and mount namespaces (started through unshare), where it can hand
// the number of an ended server to another process on purpose: the situation that a busy system
// produces by chance. For each runner variant it records an ended and reaped child in the slot,
// starts a bystander under the same number, and stops the "server". The bystander must live.
// Prints one line per variant; exits 77 when the number cannot be handed over here.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <variant>

#include "core/supervision/sidecar.hpp"
#include "harness.hpp"

namespace {

using namespace vellomire;

// The next process created gets `pid`, or this returns -1.
pid_t start_bystander_as(pid_t pid) {
  {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << (pid - 1);
    if (!last.flush()) return -1;
  }
  const pid_t bystander = ::fork();
  if (bystander == 0) {
    // A group of its own under the same number, so a stale group kill would reach it too.
    ::setpgid(0, 0);
    for (;;) ::pause();
  }
  if (bystander != pid) {
    if (bystander > 0) ::kill(bystander, SIGKILL), ::waitpid(bystander, nullptr, 0);
    return -1;
  }
  return bystander;
}

int run_variant(const test::RunnerVariant& variant) {
  auto timings = test::quick_timings();
  timings.sigterm_wait = std::chrono::milliseconds(200);
  timings.kill_wait = std::chrono::milliseconds(200);
  test::SupervisionHarness h(timings, test::kProbeBundleDir, variant.make);
  auto spawned = h.runner.spawn(*h.runner.bundle_command("supervision_probe"));
  if (!spawned)
    return std::printf("%s: spawn failed: %s\n", variant.name.c_str(), spawned.error().c_str()), 1;
  // Read to the end: the child has ended and been reaped, but the slot still names it, as it
  // does between the runner's reap and the monitor's turn.
  while (auto event = h.runtime.block_on(spawned->events->next())) {
  }
  const auto pid = static_cast<pid_t>(spawned->child->pid());
  auto signaller = spawned->child->signaller();
  h.state.sidecar->set(SidecarProcess{static_cast<std::uint32_t>(pid), std::move(spawned->child)});

  const pid_t bystander = start_bystander_as(pid);
  if (bystander < 0)
    return std::printf("%s: cannot hand over pid %d\n", variant.name.c_str(), pid), 77;

  const bool stopped = h.stop();  // nobody reports the end, so this runs through the kill
  const bool refused = signaller->send(SIGKILL) ==
                       Result<supervision::SignalOutcome>(supervision::SignalOutcome::AlreadyEnded);
  const bool alive = ::waitpid(bystander, nullptr, WNOHANG) == 0;
  bool quiet = true;
  for (const auto& r : h.sidecar_records())
    if (r.message.starts_with("SIGTERM failed")) quiet = false;
  h.state.sidecar->set(std::nullopt);
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);
  std::printf("%s: stop %s, signaller %s, bystander %s, %s\n", variant.name.c_str(),
              stopped ? "true" : "false", refused ? "refused" : "SENT", alive ? "untouched" : "HIT",
              quiet ? "no SIGTERM failure" : "SIGTERM FAILURE LOGGED");
  return alive && refused && quiet ? 0 : 1;
}

}  // namespace

int main() {
  test::RecordingLog log;
  int status = 0;
  for (const auto& variant : test::runner_variants()) {
    const int result = run_variant(variant);
    std::fflush(stdout);
    if (result == 77) return 77;
    if (result != 0) status = 1;
  }
  return status;
}
