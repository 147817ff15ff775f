// Rebuilds a bundle from a delta beside the installed one (with the check of every rebuilt file
// against the delta's list), or unpacks a full release archive, and prints the seconds it took
// and the process's peak resident memory and CPU seconds (elapsed time is mostly the disk's).
// bench/updates/deltas runs it for both, side by side. Run: bench_delta_rebuild delta DELTA
// INSTALLED_BUNDLE NEW_FOLDER
//      bench_delta_rebuild archive ARCHIVE NEW_FOLDER
#include "core/updates/delta/delta_rebuild.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/updates/install/bundle_install.hpp"

int main(int argc, char** argv) {
  namespace updates = vellomire::updates;
  const bool delta = argc == 5 && std::strcmp(argv[1], "delta") == 0;
  const bool archive = argc == 4 && std::strcmp(argv[1], "archive") == 0;
  if (!delta && !archive) {
    std::fprintf(stderr,
                 "usage: %s delta DELTA INSTALLED NEW_FOLDER | archive ARCHIVE NEW_FOLDER\n",
                 argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto done = delta ? updates::delta::rebuild_from_delta(argv[2], argv[3], argv[4])
                          : updates::unpack_into(argv[2], argv[3]);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().c_str());
    return 1;
  }
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::printf("%.3f %ld %.3f\n", took.count(), usage.ru_maxrss, cpu);
  return 0;
}
