// How long `vellomire-desktop channel` takes from spawn to exit, next to two floors: a binary of
// the same tree that links only the libraries a channel run uses and exits at once, and
// /bin/true. The three run in turn, so all see the same machine load; each child is waited for
// by a blocking waitpid.
// Run: build/bench/cli/bench_cli_latency [rounds]   (target: median <= 3 x /bin/true's)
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
  std::printf("%-30s runs %zu, median %6.2f ms, p90 %6.2f ms, min %6.2f ms, max %6.2f ms\n", name,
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
  struct Command {
    const char* name;
    std::vector<std::string> argv;
    std::vector<double> ms{};
  };
  std::vector<Command> commands{
      {"vellomire-desktop channel:",
       {std::string(VELLOMIRE_BUNDLE_DIR) + "/vellomire-desktop", "channel"}},
      {"floor (channel's libraries):", {VELLOMIRE_CLI_FLOOR}},
      {"/bin/true:", {"/bin/true"}}};

  for (int i = 0; i < rounds + kWarmUp; ++i) {
    for (auto& command : commands) {
      const double ms = run_once(command.argv);
      if (ms < 0) {
        std::fprintf(stderr, "%s failed\n", command.argv.front().c_str());
        return 1;
      }
      if (i >= kWarmUp) command.ms.push_back(ms);
    }
  }
  std::vector<Figures> f;
  for (const auto& command : commands) {
    f.push_back(figures(command.ms));
    print(command.name, f.back(), command.ms.size());
  }
  const double to_true = f[0].median / f[2].median;
  std::printf("channel / /bin/true, medians: %.2f (target <= 3): %s\n", to_true,
              to_true <= 3 ? "met" : "NOT met");
  std::printf("channel / floor, medians:     %.2f\n", f[0].median / f[1].median);
  std::printf("floor / /bin/true, medians:   %.2f\n", f[1].median / f[2].median);
  return 0;
}
