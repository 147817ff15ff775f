// The server's output on its way to the log: a stand-in server prints 200,000 lines of 100 bytes,
// timed from its launch until its last line is in the log folder, through the application
// logger (file and console) set up as the app sets it up. Beside it, its floor: the same lines
// logged by one writer straight into the same logger. Rounds alternate the two, so that a
// machine busy with other work slows both alike; the best round of each counts.
// Run: build/bench/supervision/bench_server_output [lines]   (default 200000)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "../logging/app_logger_to_null.hpp"
#include "core/logging/log.hpp"
#include "core/supervision/sidecar.hpp"
#include "core/unique_fd.hpp"
#include "harness.hpp"

namespace {

using namespace std::chrono;
namespace log = vellomire::log;
using vellomire::UniqueFd;

constexpr int kRounds = 3;
constexpr std::string_view kLastLine = "chatty done";

// True once the current log file ends with the stand-in's last line (rotation never moves the
// newest line out of it).
bool last_line_logged(const std::filesystem::path& file) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return false;
  char tail[64];
  const off_t from = std::max<off_t>(0, st.st_size - static_cast<off_t>(sizeof tail));
  const ssize_t n = ::pread(fd.get(), tail, sizeof tail, from);
  return n > 0 && std::string_view(tail, static_cast<std::size_t>(n)).find(kLastLine) !=
                      std::string_view::npos;
}

double server_round(vellomire::test::SupervisionHarness& h, const std::filesystem::path& file) {
  const auto start = steady_clock::now();
  if (auto r = vellomire::supervision::spawn_and_monitor_sidecar(h.app); !r) {
    std::fprintf(stderr, "launch failed: %s\n", r.error().c_str());
    std::exit(1);
  }
  const auto deadline = start + minutes(2);
  while (!last_line_logged(file)) {
    if (steady_clock::now() > deadline) {
      std::fprintf(stderr, "the stand-in's last line never reached the log\n");
      std::exit(1);
    }
    std::this_thread::sleep_for(microseconds(500));
  }
  const double seconds = duration<double>(steady_clock::now() - start).count();
  if (!h.stop()) {
    std::fprintf(stderr, "the stop failed\n");
    std::exit(1);
  }
  return seconds;
}

double logger_round(long lines) {
  std::string line(99, 'x');
  const auto start = steady_clock::now();
  for (long i = 0; i < lines; ++i) {
    char number[24];
    const int n = std::snprintf(number, sizeof number, "line %08ld ", i);
    line.replace(0, static_cast<std::size_t>(n), number);
    log::info(log::kSidecar, "{}", line);
  }
  return duration<double>(steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::max(1L, std::atol(argv[1])) : 200000;
  ::setenv("CHATTY_LINES", std::to_string(lines).c_str(), 1);
  vellomire::test::SupervisionHarness h(vellomire::test::quick_timings(), VELLOMIRE_CHATTY_BUNDLE);

  vellomire::test::TempDir temp;
  std::FILE* console = std::fopen("/dev/null", "w");
  auto logger = vellomire::bench::app_logger_to_null(temp.path() / "logs", console);
  if (!logger) {
    std::fprintf(stderr, "%s\n", logger.error().c_str());
    return 1;
  }
  auto recording = log::install(*logger);
  const auto file = temp.path() / "logs" / "vellomire-desktop.log";

  double server = 1e9, floor = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    floor = std::min(floor, logger_round(lines));
    server = std::min(server, server_round(h, file));
  }
  log::install(recording);
  std::fclose(console);

  std::printf("server output to the log folder, %ld lines of 100 bytes, best of %d rounds:\n",
              lines, kRounds);
  std::printf(
      "  server lines logged: %.0f lines/s   floor, the logger alone with one writer: %.0f "
      "lines/s  (ratio %.2f, goal >= 150000 lines/s)\n",
      lines / server, lines / floor, floor / server);
  return 0;
}
