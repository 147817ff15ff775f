// Records per second through the application logger (file and console), set up as the app sets
// it up, beside its floor: the same lines written with two plain write()s each, one to a file
// opened for appending and one to the console, measured in the same run. Rounds alternate the
// two, so that a machine busy with other work slows both alike; the best round of each counts.
// Also the cost of a record the level filter drops.
// Run: build/bench/logging/bench_logging_throughput [records]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app_logger_to_null.hpp"
#include "core/logging/log.hpp"
#include "core/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono;
namespace log = vellomire::log;
using vellomire::UniqueFd;

constexpr int kRounds = 3;

double run_writers(int threads, int records_each, const std::string& payload) {
  auto start = steady_clock::now();
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < records_each; ++i)
        log::info(log::kSidecar, "writer {} record {} {}", t, i, payload);
    });
  for (auto& w : writers) w.join();
  return duration<double>(steady_clock::now() - start).count();
}

// The floor: a line of the logger's length, one write to the file and one to the console.
double run_plain_writes(const std::filesystem::path& file, int console, int records,
                        std::size_t line_size) {
  const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return 0;
  const std::string line(line_size - 1, 'l');
  std::string with_end = line + "\n";
  auto start = steady_clock::now();
  for (int i = 0; i < records; ++i) {
    if (::write(fd.get(), with_end.data(), with_end.size()) < 0) return 0;
    if (::write(console, with_end.data(), with_end.size()) < 0) return 0;
  }
  return duration<double>(steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int records = argc > 1 ? std::atoi(argv[1]) : 200000;
  vellomire::test::TempDir temp;
  std::FILE* console = std::fopen("/dev/null", "w");
  auto logger = vellomire::bench::app_logger_to_null(temp.path() / "logs", console);
  if (!logger) {
    std::fprintf(stderr, "%s\n", logger.error().c_str());
    return 1;
  }
  log::install(*logger);
  const std::string payload(80, 'x');  // a typical forwarded server line
  // "[2026-03-01][11:05:09][INFO][sidecar] writer 0 record 123456 " and the payload.
  const std::size_t line_size = 62 + payload.size() + 1;

  double one = 1e9, floor = 1e9, four = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    floor = std::min(
        floor, run_plain_writes(temp.path() / "floor.log", ::fileno(console), records, line_size));
    one = std::min(one, run_writers(1, records, payload));
    four = std::min(four, run_writers(4, records / 4, payload));
  }

  auto start = steady_clock::now();
  for (int i = 0; i < records * 10; ++i) log::debug(log::kSidecar, "dropped {}", i);
  double dropped = duration<double>(steady_clock::now() - start).count();

  log::install(nullptr);
  std::fclose(console);
  std::printf("logger, file + console (/dev/null), %d records of ~%zu bytes, best of %d rounds:\n",
              records, line_size, kRounds);
  std::printf(
      "  1 writer:  %.0f records/s   floor, two plain write()s per line: %.0f /s  "
      "(ratio %.2f, target >= 150000 /s)\n",
      records / one, records / floor, floor / one);
  std::printf("  4 writers: %.0f records/s\n", (records / 4 * 4) / four);
  std::printf("  dropped debug record: %.1f ns each\n", dropped * 1e9 / (records * 10.0));
  return 0;
}
