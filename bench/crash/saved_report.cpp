// What hostile saved crash reports cost the instance that sends them: each case is one report
// file of near the 8 MB a file may have, read, named against this process's objects and made
// into an envelope. Prints time and the process's peak memory beside their floors.
// Run: build/bench/crash/bench_crash_saved_report
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "core/crash/envelope.hpp"
#include "core/crash/saved_reports.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono;
namespace crash = vellomire::crash;

constexpr double kFloorSeconds = 2.0;  // per report, on a loaded machine
constexpr long kFloorPeakMb = 128;

const char* const kHeader =
    "vellomire crash report 1\nsignal 11\ntime 1767225600\nrelease r\nenvironment e\nframes\n";

// Millions of frame lines and nothing else.
std::string many_frames() {
  std::string text = kHeader;
  while (text.size() < 8 * 1000 * 1000 - 16) text += "1\n";
  return text + "maps\n";
}

// Many frames against a map of a quarter million lines.
std::string frames_and_long_map() {
  std::string text = kHeader;
  for (int i = 0; i < 1500000; ++i) text += "1\n";
  text += "maps\n";
  for (int i = 0; text.size() < 8 * 1000 * 1000 - 64; ++i)
    text += "1-2 r-xp 0 0 " + std::to_string(i + 1) + " /a\n";
  return text;
}

long peak_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

bool run_case(const char* name, const std::string& text) {
  vellomire::test::TempDir dir;
  vellomire::test::write_file(dir / "1767225600-1.crash", text);
  std::atomic<bool> cancel{false};
  std::size_t envelope_bytes = 0;
  const auto dsn = crash::Dsn{"http", "k", std::nullopt, "127.0.0.1", std::nullopt, "/", "1"};
  const auto start = steady_clock::now();
  crash::send_saved_reports(
      dir.path(),
      [&](const crash::CrashReport& report) {
        envelope_bytes = crash::make_envelope(report, crash::new_event_id(), dsn).size();
        return crash::Delivery::Accepted;
      },
      cancel);
  const double seconds = duration<double>(steady_clock::now() - start).count();
  const long peak = peak_mb();
  std::printf("%-28s %6.2f s (floor %.1f s)  peak %4ld MB (floor %ld MB)  envelope %zu bytes\n",
              name, seconds, kFloorSeconds, peak, kFloorPeakMb, envelope_bytes);
  return seconds <= kFloorSeconds && peak <= kFloorPeakMb;
}

}  // namespace

int main() {
  bool ok = run_case("8 MB of frame lines", many_frames());
  ok = run_case("1.5M frames, long map", frames_and_long_map()) && ok;
  return ok ? 0 : 1;
}
