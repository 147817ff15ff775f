// Verification throughput and peak memory of verifying and installing a large update archive of
// random content, signed by the real minisign (hashed form). Making the archive is not timed.
// Run: build/bench/updates/bench_update_verify_install [megabytes, default 500]
#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "core/updates/formats/signature_check.hpp"
#include "core/updates/install/bundle_install.hpp"
#include "core/updates/minisign_fixture.hpp"
#include "platform/bundle_ops.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// CPU time of this thread: the machine may be shared, and the target is per core.
double thread_cpu_s() {
  // Seconds plus nanoseconds scaled down; 2 s and 500000000 ns give 2.5.
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is the process's peak since it started, so readings never go down; 65536 kB gives
  // 64.0 MB.
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Written in 1 MiB pieces so that making the archive does not raise the peak itself.
void write_random_archive(const fs::path& path, std::size_t megabytes) {
  archive* out = archive_write_new();
  archive_write_set_format_pax_restricted(out);
  archive_write_add_filter_gzip(out);
  // Random bytes barely compress, so the lowest level keeps making the archive quick without
  // shrinking it much.
  archive_write_set_filter_option(out, "gzip", "compression-level", "1");
  archive_write_open_filename(out, path.c_str());
  // Writes only an entry's header; a regular entry's bytes must follow through archive_write_data.
  const auto add = [out](const char* name, mode_t type, la_int64_t size) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name);
    archive_entry_set_filetype(entry, type);
    archive_entry_set_perm(entry, 0755);
    archive_entry_set_size(entry, size);
    archive_write_header(out, entry);
    archive_entry_free(entry);
  };
  add("Vellomire.app", AE_IFDIR, 0);
  add("Vellomire.app/Contents", AE_IFDIR, 0);
  // The declared size must equal what the loop below writes: megabytes pieces of 1 << 20 bytes, so
  // 500 gives 524288000.
  add("Vellomire.app/Contents/payload", AE_IFREG, static_cast<la_int64_t>(megabytes) << 20);
  // One buffer is refilled for every piece, so memory stays at 1 MiB whatever the archive's size.
  std::vector<unsigned char> piece(1 << 20);
  for (std::size_t i = 0; i < megabytes; ++i) {
    randombytes_buf(piece.data(), piece.size());
    archive_write_data(out, piece.data(), piece.size());
  }
  archive_write_close(out);
  archive_write_free(out);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number gives 0, which makes an empty payload.
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 500;
  if (sodium_init() < 0) return 1;
  vellomire::test::TempDir dir;
  const auto archive = dir / "update.tar.gz";
  write_random_archive(archive, megabytes);
  // Throughputs are measured against the compressed file's size in MiB, not the payload's.
  const auto archive_mb = static_cast<double>(fs::file_size(archive)) / (1 << 20);
  vellomire::test::MinisignSigner signer(dir.path());
  // The trusted comment carries the same version that is passed to the verification below.
  const auto signature = signer.sign(archive, false, "version:2026.46.0");
  // Since this is a peak, it already includes writing and signing the archive.
  const double rss_before = peak_rss_mb();

  const auto verify_start = steady_clock::now();
  const double verify_cpu_start = thread_cpu_s();
  auto verified = vellomire::updates::verify_update_archive(signer.public_key_base64(), signature,
                                                            archive, "2026.46.0");
  const double verify_s = duration<double>(steady_clock::now() - verify_start).count();
  // The per-CPU-second throughput divides by this thread's CPU time, and the wall-clock figure by
  // elapsed time; both are printed.
  const double verify_cpu_s = thread_cpu_s() - verify_cpu_start;
  if (!verified) {
    std::fprintf(stderr, "verification failed: %s\n", verified.error().c_str());
    return 1;
  }

  const auto bundle = dir / "Vellomire.app";
  // An existing bundle, named like the archive's top entry, for the installation to replace.
  fs::create_directories(bundle / "Contents");
  auto ops = vellomire::platform::make_bundle_ops();
  const auto install_start = steady_clock::now();
  // Installation is timed by the wall clock only.
  auto installed = vellomire::updates::install_bundle_from_archive(bundle, archive, *ops);
  const double install_s = duration<double>(steady_clock::now() - install_start).count();
  if (!installed) {
    std::fprintf(stderr, "installation failed: %s\n", installed.error().c_str());
    return 1;
  }

  std::printf("archive: %.0f MB\n", archive_mb);
  std::printf(
      "hashed verification: %.0f MB/s per CPU second (target: at least 400 MB/s on one "
      "core), %.0f MB/s by the wall clock\n",
      archive_mb / verify_cpu_s, archive_mb / verify_s);
  std::printf("installation (extract + swap): %.1f s\n", install_s);
  // The second reading is the peak over the whole run, so it is never below the first.
  std::printf(
      "peak resident memory: %.1f MB before verifying, %.1f MB after installing "
      "(target: under 64 MB)\n",
      rss_before, peak_rss_mb());
  return 0;
}
