// CPU time to read a release manifest with many platform entries, and one nested far beyond what a
// manifest needs, next to the floor of nlohmann's own parse of the same text into a document.
// The reader must stay linear in the document's size: its time per entry must not grow with the
// number of entries. Building the documents is not timed.
// Run: build/bench/updates/bench_manifest_parse [entries...] (default 20000 50000 100000)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/updates/formats/release_manifest.hpp"

namespace {

using vellomire::updates::read_release_manifest;

constexpr int kRounds = 3;
// The nesting of the manifest that used to crash the app, and the time per entry the reader
// should stay under on one core (a manifest has a handful of entries; 100,000 is hostile).
constexpr int kNestedLevels = 200000;
constexpr double kTargetMicrosPerEntry = 5.0;

std::string platform_manifest(int entries) {
  std::string body = R"({"version": "2026.46.0", "notes": "n", "platforms": {)";
  for (int i = 0; i < entries; ++i) {
    if (i) body += ", ";
    const auto n = std::to_string(i);
    body += "\"platform" + n + R"(-x86_64": {"url": "https://r.example/)" + n +
            R"(.tar.gz", "signature": "c2lnbmF0dXJl"})";
  }
  body += R"(, "linux-x86_64": {"url": "https://r.example/a.tar.gz", "signature": "c2ln"}}})";
  return body;
}

std::string nested_manifest(int levels) {
  return R"({"version": "2026.46.0", "url": "https://r.example/a.tar.gz", "signature": "c2ln", )"
         R"("extra": )" +
         std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']') + "}";
}

// CPU time of this thread: the machine may be shared, and the target is per core.
double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The best of a few rounds, in milliseconds of CPU time.
template <class F>
double best_ms(F&& work) {
  double best = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    const double start = thread_cpu_ms();
    work();
    best = std::min(best, thread_cpu_ms() - start);
  }
  return best;
}

struct Figures {
  double reader_ms;
  double floor_ms;
  bool read;
  std::string outcome;
};

Figures measure(const std::string& body) {
  Figures f{};
  f.reader_ms = best_ms([&] {
    auto manifest = read_release_manifest(std::string_view(body));
    f.read = static_cast<bool>(manifest);
    f.outcome = manifest ? std::string("read") : manifest.error().substr(0, 70);
  });
  f.floor_ms = best_ms([&] {
    auto document = nlohmann::json::parse(body, nullptr, false);
    if (document.is_discarded()) std::fputs("floor: not JSON\n", stderr);
  });
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {20000, 50000, 100000};

  std::printf(
      "release manifest reader, best of %d rounds, CPU time (floor: nlohmann::json::parse of the "
      "same "
      "text into a document)\n",
      kRounds);
  bool within = true;
  for (int entries : counts) {
    const auto body = platform_manifest(entries);
    const auto f = measure(body);
    const double per_entry_us = f.reader_ms * 1000.0 / entries;
    within = within && f.read && per_entry_us <= kTargetMicrosPerEntry;
    std::printf(
        "  %6d platform entries (%5.1f MB): %9.1f ms, %5.2f us/entry (target <= %.1f), "
        "floor %7.1f ms, %s\n",
        entries, static_cast<double>(body.size()) / 1e6, f.reader_ms, per_entry_us,
        kTargetMicrosPerEntry, f.floor_ms, f.outcome.c_str());
  }
  const auto nested = nested_manifest(kNestedLevels);
  const auto f = measure(nested);
  std::printf("  %d nested levels (%.1f MB): %9.1f ms, floor %7.1f ms, %s\n", kNestedLevels,
              static_cast<double>(nested.size()) / 1e6, f.reader_ms, f.floor_ms, f.outcome.c_str());
  std::printf("%s\n", within ? "within target" : "OUTSIDE TARGET");
  return within ? 0 : 1;
}
