// The resident memory an update check leaves behind: one check over HTTPS from loopback through
// the updater's transfer pool, each way in a fresh process of its own:
//   kept    the pool's threads stay after the check (as they did before they left when idle);
//   given   the threads leave once idle, and the last one hands the freed heap back.
// Beside them, the floor: the same process before its check. Figures are VmRSS, read 2 s after
// the check, when the threads of the second way have left.
// Run: build/bench/updates/bench_check_memory
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "core/runtime/runtime.hpp"
#include "core/updates/flow/release_check.hpp"
#include "core/updates/transport/curl_http_client.hpp"
#include "core/updates/transport/endpoint.hpp"
#include "core/updates/transport/transfer_pool.hpp"
#include "support/https_server.hpp"
#include "support/subprocess.hpp"

namespace {

namespace updates = vellomire::updates;
namespace test = vellomire::test;
using namespace std::chrono;

constexpr double kGoalMb = 12;

double resident_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0 * 1.048576;
  return 0;
}

// One check in this process; prints "<before> <after>" in MB.
int one_check(const std::string& url, const std::string& ca_file, bool keep_threads) {
  updates::CurlHttpClient client{updates::CurlOptions{.extra_ca_file = ca_file}};
  vellomire::Runtime runtime{2};
  updates::TransferPool pool{
      client, 2,
      keep_threads ? duration_cast<milliseconds>(hours(1)) : updates::TransferPool::kDefaultLinger};
  const double before = resident_mb();
  updates::CheckSettings settings{{*updates::read_endpoint(url)},
                                  {"linux", "x86_64", "app"},
                                  "2026.45.0",
                                  "K",
                                  "vellomire-updater/2026.45.0"};
  auto found = runtime.block_on(updates::check_endpoints(pool, settings));
  if (!found || !*found) {
    std::fprintf(stderr, "the check failed: %s\n", found ? "no update" : found.error().c_str());
    return 1;
  }
  std::this_thread::sleep_for(seconds(2));
  std::printf("%.2f %.2f\n", before, resident_mb());
  std::fflush(stdout);
  pool.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--one")
    return one_check(argv[2], argv[3], std::string(argv[4]) == "kept");
  test::HttpsServer server;
  server.respond("/m", {.body = R"({"version": "v2026.46.0", "platforms": {"linux-x86_64": )"
                                R"({"url": "https://r.example/a.tar.gz", "signature": "SIG"}}})"});
  double figures[2][2] = {};
  const char* ways[2] = {"kept", "given"};
  for (int way = 0; way < 2; ++way) {
    const std::string command = std::string("'") + argv[0] + "' --one '" + server.url("/m") +
                                "' '" + server.ca_file().string() + "' " + ways[way];
    FILE* child = ::popen(command.c_str(), "r");
    if (!child || std::fscanf(child, "%lf %lf", &figures[way][0], &figures[way][1]) != 2) {
      std::fprintf(stderr, "the %s run failed\n", ways[way]);
      return 1;
    }
    ::pclose(child);
  }
  std::printf("resident memory 2 s after one update check (MB):\n");
  std::printf(
      "  threads kept: %.2f   threads ended, heap handed back: %.2f   floor, before the check: "
      "%.2f  (check's share %.2f -> %.2f)\n",
      figures[0][1], figures[1][1], figures[1][0], figures[0][1] - figures[0][0],
      figures[1][1] - figures[1][0]);
  std::printf("  (the app's own goal, headless 5 s after its first check: <= %.0f MB)\n", kGoalMb);
  return 0;
}
