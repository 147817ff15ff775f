// How long `vellomire-desktop channel` takes from spawn to exit.
// Run: build/bench/cli/bench_cli_latency [runs]   (target: median under 50 ms)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

int main(int argc, char** argv) {
  using namespace std::chrono;
  int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  vellomire::test::TempDir home;
  vellomire::test::EnvChanges env{{"HOME", home.path().string()},
                                  {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                  {"XDG_STATE_HOME", (home.path() / "state").string()}};
  std::string exe = std::string(VELLOMIRE_BUNDLE_DIR) + "/vellomire-desktop";
  std::vector<double> ms;
  for (int i = 0; i < runs + 3; ++i) {
    auto start = steady_clock::now();
    auto r = vellomire::test::run_to_end({exe, "channel"}, env);
    auto took = duration<double, std::milli>(steady_clock::now() - start).count();
    if (r.status != 0) {
      std::fprintf(stderr, "run failed: %s\n", r.err.c_str());
      return 1;
    }
    if (i >= 3) ms.push_back(took);  // the first runs warm the page cache
  }
  std::sort(ms.begin(), ms.end());
  std::printf("vellomire-desktop channel: runs %zu, median %.1f ms, p90 %.1f ms, min %.1f ms, max %.1f ms\n",
              ms.size(), ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.front(), ms.back());
  return 0;
}
