// How long `vellomire-desktop channel` takes from spawn to exit, next to the floor: a binary of
// the same tree that links the same non-Qt libraries and exits at once. The two run alternately,
// so both see the same machine load; each child is waited for by a blocking waitpid.
// Run: build/bench/cli/bench_cli_latency [rounds]   (target: ratio of the medians <= 1.5)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace {

// Spawn to reaped exit in milliseconds; negative when the child failed.
double run_once(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  const auto took =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took.count() : -1;
}

struct Figures {
  double median, p90, min, max;
};

Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.front(), ms.back()};
}

void print(const char* name, const Figures& f, std::size_t runs) {
  std::printf("%-28s runs %zu, median %6.2f ms, p90 %6.2f ms, min %6.2f ms, max %6.2f ms\n", name,
              runs, f.median, f.p90, f.min, f.max);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  constexpr int kWarmUp = 3;  // the first runs fill the page cache
  vellomire::test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home.path() / "state").c_str(), 1);
  const std::vector<std::string> cli{std::string(VELLOMIRE_BUNDLE_DIR) + "/vellomire-desktop",
                                     "channel"};
  const std::vector<std::string> floor{VELLOMIRE_CLI_FLOOR};

  std::vector<double> cli_ms, floor_ms;
  for (int i = 0; i < rounds + kWarmUp; ++i) {
    const double c = run_once(cli);
    const double f = run_once(floor);
    if (c < 0 || f < 0) {
      std::fprintf(stderr, "%s failed\n", c < 0 ? "vellomire-desktop channel" : "the floor binary");
      return 1;
    }
    if (i < kWarmUp) continue;
    cli_ms.push_back(c);
    floor_ms.push_back(f);
  }
  const auto c = figures(cli_ms);
  const auto f = figures(floor_ms);
  print("vellomire-desktop channel:", c, cli_ms.size());
  print("floor (same libraries):", f, floor_ms.size());
  const double ratio = c.median / f.median;
  std::printf("ratio of the medians: %.2f (target <= 1.5): %s\n", ratio,
              ratio <= 1.5 ? "met" : "NOT met");
  return 0;
}
