// Records per second through the application logger (file and console), and the cost of a
// record the level filter drops.
// Run: build/bench/logging/bench_logging_throughput [records]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/app_logger.hpp"
#include "core/logging/log.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono;
namespace log = vellomire::log;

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

}  // namespace

int main(int argc, char** argv) {
  int records = argc > 1 ? std::atoi(argv[1]) : 200000;
  vellomire::test::TempDir temp;
  std::FILE* console = std::fopen("/dev/null", "w");
  log::AppLoggerOptions options;
  options.console = console;
  auto logger = log::make_app_logger(temp.path() / "logs", std::move(options));
  if (!logger) {
    std::fprintf(stderr, "%s\n", logger.error().c_str());
    return 1;
  }
  log::install(*logger);
  const std::string payload(80, 'x');  // a typical forwarded server line

  double one = run_writers(1, records, payload);
  double four = run_writers(4, records / 4, payload);

  auto start = steady_clock::now();
  for (int i = 0; i < records * 10; ++i) log::debug(log::kSidecar, "dropped {}", i);
  double dropped = duration<double>(steady_clock::now() - start).count();

  log::install(nullptr);
  std::fclose(console);
  std::printf("logger, file + console (/dev/null), %d records of ~120 bytes:\n", records);
  std::printf("  1 writer:  %.0f records/s\n", records / one);
  std::printf("  4 writers: %.0f records/s\n", (records / 4 * 4) / four);
  std::printf("  dropped debug record: %.1f ns each\n", dropped * 1e9 / (records * 10.0));
  return 0;
}
