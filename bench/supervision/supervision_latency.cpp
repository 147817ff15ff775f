// Supervision latencies with the reference server and the shipped timings:
//   death     an unexpected server death (SIGKILL) to the "Restarting in 2 seconds..." record
//             (target: median under 20 ms);
//   relaunch  that record to the new server's first output line (target: 2 s plus under 50 ms);
//   stop      the server's own exit, seen through a pidfd, to "Vellomire server stopped"
//             (target: median under 5 ms; the stop wakes on the end, not on its 50 ms poll).
// Run: build/bench/supervision/bench_supervision_latency [rounds]   (default 10; ~2.5 s each)
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/supervision/sidecar.hpp"
#include "harness.hpp"

namespace {

using namespace std::chrono;
using vellomire::test::LogRecord;
using vellomire::test::SupervisionHarness;
using vellomire::test::TimedRecord;

constexpr std::string_view kRestarting = "Restarting in 2 seconds...";
constexpr std::string_view kStopped = "Vellomire server stopped";

bool is_first_output(const LogRecord& r) {
  return r.target == "sidecar" && r.message.starts_with("Vellomire server listening on ");
}

// The first record at or after `from` that matches, waiting up to 30 s for it.
std::optional<TimedRecord> await_record(SupervisionHarness& h, steady_clock::time_point from,
                                        const std::function<bool(const LogRecord&)>& match) {
  const auto deadline = steady_clock::now() + seconds(30);
  while (steady_clock::now() < deadline) {
    for (const auto& r : h.log.timed_records())
      if (r.at >= from && match(r.record)) return r;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return std::nullopt;
}

double ms_between(steady_clock::time_point a, steady_clock::time_point b) {
  return duration<double, std::milli>(b - a).count();
}

void print(const char* name, std::vector<double> v, const char* target) {
  std::sort(v.begin(), v.end());
  std::printf("%-9s runs %zu, median %8.2f ms, min %8.2f ms, max %8.2f ms   (target: %s)\n", name,
              v.size(), v[v.size() / 2], v.front(), v.back(), target);
}

// The moment the process behind `pid` ends, from the kernel rather than from a poll.
std::future<steady_clock::time_point> exit_moment(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return std::async(std::launch::async, [fd] {
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 30000);
      ::close(fd);
    }
    return steady_clock::now();
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  if (!vellomire::test::wait_until_preferred_port_free(seconds(10))) {
    std::fprintf(stderr, "port 8030 is taken; stop whatever holds it first\n");
    return 1;
  }
  SupervisionHarness h(vellomire::supervision::Timings{});
  const auto launched = steady_clock::now();
  if (auto r = vellomire::supervision::spawn_and_monitor_sidecar(h.app); !r) {
    std::fprintf(stderr, "launch failed: %s\n", r.error().c_str());
    return 1;
  }
  if (!await_record(h, launched, is_first_output)) {
    std::fprintf(stderr, "the server never wrote its first line\n");
    return 1;
  }

  std::vector<double> death, relaunch, stop;
  for (int i = 0; i < rounds; ++i) {
    const auto pid = h.recorded_pid();
    if (!pid) return std::fprintf(stderr, "no server recorded\n"), 1;
    const auto killed = steady_clock::now();
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
    auto restarting =
        await_record(h, killed, [](const LogRecord& r) { return r.message == kRestarting; });
    if (!restarting) return std::fprintf(stderr, "no relaunch after a death\n"), 1;
    auto output = await_record(h, restarting->at, is_first_output);
    if (!output) return std::fprintf(stderr, "the relaunched server wrote nothing\n"), 1;
    death.push_back(ms_between(killed, restarting->at));
    relaunch.push_back(ms_between(restarting->at, output->at));
  }

  for (int i = 0; i < rounds; ++i) {
    const auto pid = h.recorded_pid();
    if (!pid) return std::fprintf(stderr, "no server recorded\n"), 1;
    auto exited = exit_moment(static_cast<pid_t>(*pid));
    const auto asked = steady_clock::now();
    if (!h.stop()) return std::fprintf(stderr, "the stop failed\n"), 1;
    auto stopped = await_record(h, asked, [](const LogRecord& r) { return r.message == kStopped; });
    if (!stopped) return std::fprintf(stderr, "no stop record\n"), 1;
    stop.push_back(ms_between(exited.get(), stopped->at));
    const auto again = steady_clock::now();
    if (auto r = vellomire::supervision::spawn_and_monitor_sidecar(h.app); !r)
      return std::fprintf(stderr, "relaunch failed: %s\n", r.error().c_str()), 1;
    if (!await_record(h, again, is_first_output))
      return std::fprintf(stderr, "the server never wrote its first line\n"), 1;
  }

  print("death", death, "median under 20 ms");
  print("relaunch", relaunch, "2000 ms plus under 50 ms");
  print("stop", stop, "median under 5 ms beyond the server's own exit");
  return 0;
}
