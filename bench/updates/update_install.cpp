// Downloads, verifies and installs a large update archive of random content served over HTTPS
// from loopback, and reports the process's peak resident memory during that run and the
// throughput of the hashed signature check.
// Run: build/bench/updates/bench_update_install [megabytes, default 500]
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/runtime/runtime.hpp"
#include "core/updates/flow/release_updater.hpp"
#include "core/updates/formats/signature_check.hpp"
#include "core/updates/install/bundle_identity.hpp"
#include "core/updates/minisign_fixture.hpp"
#include "core/updates/transport/curl_http_client.hpp"
#include "platform/bundle_ops.hpp"
#include "support/https_server.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;
namespace updates = vellomire::updates;
namespace test = vellomire::test;

constexpr double kMemoryTargetMb = 64;
constexpr double kVerifyTargetMbPerSecond = 400;

// Random bytes written a mebibyte at a time, so making the payload costs no memory.
void write_random_file(const fs::path& path, std::size_t megabytes) {
  // The block holds 1 << 17 eight-byte words, exactly 1,048,576 bytes, so the file ends up
  // `megabytes << 20` bytes long. The fixed seed makes every run write the same content.
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 random(7);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::size_t i = 0; i < megabytes; ++i) {
    for (auto& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size() * sizeof(std::uint64_t)));
  }
}

// Peak resident set size in MiB since the last reset.
double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return -1;
}

void reset_peak_rss() {
  // Writing "5" to clear_refs resets the process's VmHWM to its current resident size. That lets
  // the peak read later cover only what came after this call.
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Any failed step ends the whole benchmark with status 1 and the message on stderr.
void check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The identity file an update checks, in both bundles.
void write_identity(const fs::path& bundle, const std::string& version) {
  // The file goes at the bundle's root, the Vellomire.app folder, and carries the id, the given
  // version and the platform.
  test::write_file(bundle / std::string(vellomire::bundle::kIdentityFileName),
                   vellomire::bundle::format_bundle_identity(
                       {"com.vellomire.desktop",
                        version,
                        "linux-x86_64",
                        {"Contents", std::string(vellomire::bundle::kIdentityFileName)}}));
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument gives 0 from strtoul, so the payload is empty.
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 500;
  test::TempDir work;

  // The new bundle and its archive, made by other programs so their memory is not ours.
  auto payload_dir = work / "new/Vellomire.app/Contents/MacOS";
  fs::create_directories(payload_dir);
  write_random_file(payload_dir / "payload.bin", megabytes);
  test::write_file(payload_dir / "vellomire-desktop", "new");
  write_identity(work / "new/Vellomire.app", "2026.46.0");
  auto archive = work / "update.tar.gz";
  // Paths reach the shell as $1 and $2 rather than being spliced into the command, so spaces in
  // them need no quoting. gzip -1 keeps the compression quick, and the run is allowed ten minutes.
  auto made = test::run_to_end(
      {test::find_program("sh"), "-c", "tar -C \"$1\" -cf - Vellomire.app | gzip -1 > \"$2\"", "sh",
       (work / "new").string(), archive.string()},
      {}, minutes(10));
  check(made.status == 0, "making the archive failed: " + made.err);
  // Only the archive is left, so the installed payload can only have come from it.
  fs::remove_all(work / "new");

  test::MinisignSigner signer(work.path());
  const std::string pubkey = signer.public_key_base64();
  // The version in this signature comment is the same one given to the updater and to
  // verify_update_archive below.
  const std::string signature = signer.sign(archive, false, "version:2026.46.0");

  auto executable = work / "installed/Vellomire.app/Contents/MacOS/vellomire-desktop";
  fs::create_directories(executable.parent_path());
  test::write_file(executable, "old");
  // Three parent_path() steps climb from MacOS past Contents to installed/Vellomire.app. Its
  // identity carries 2026.45.0, the version the updater is told is current.
  write_identity(executable.parent_path().parent_path().parent_path(), "2026.45.0");

  test::HttpsServer server;
  server.respond("/update.tar.gz", {.body_file = archive});
  const double archive_mb = static_cast<double>(fs::file_size(archive)) / (1 << 20);

  double install_seconds = 0;
  double peak_mb = 0;
  {
    // The runtime and the updater live only in this block, so both are gone before the installed
    // bundle is checked.
    vellomire::Runtime runtime(2);
    updates::ReleaseUpdater updater({pubkey, "2026.45.0", executable, {"linux", "x86_64", "app"}},
                                    std::make_unique<updates::CurlHttpClient>(
                                        updates::CurlOptions{.extra_ca_file = server.ca_file()}),
                                    vellomire::platform::make_bundle_ops());
    updates::UpdateDescriptor update;
    update.version = "2026.46.0";
    update.url = server.url("/update.tar.gz");
    update.signature = signature;
    update.settings.pubkey = pubkey;

    // The reset comes after the archive, key and server are set up, so the peak covers only the
    // download and install.
    reset_peak_rss();
    auto start = steady_clock::now();
    auto installed = runtime.block_on(updater.download_and_install(update, nullptr, nullptr));
    install_seconds = duration<double>(steady_clock::now() - start).count();
    peak_mb = peak_rss_mb();
    check(installed.has_value(), installed ? "" : "installation failed: " + installed.error());
  }
  // The installed payload must match the generated size byte for byte. For example, 500 gives 500
  // << 20 = 524,288,000 bytes.
  check(fs::file_size(executable.parent_path() / "payload.bin") == megabytes << 20,
        "the installed bundle lacks the payload");

  // The hashed check alone, on the archive as it lies in the page cache now; best of three.
  double best = 1e9;
  // Three runs are timed and only the fastest counts. The archive was just written and downloaded,
  // so the later runs mostly read from memory.
  for (int i = 0; i < 3; ++i) {
    auto start = steady_clock::now();
    auto verified = updates::verify_update_archive(pubkey, signature, archive, "2026.46.0");
    best = std::min(best, duration<double>(steady_clock::now() - start).count());
    check(verified.has_value(), verified ? "" : "verification failed: " + verified.error());
  }
  // The rate is archive MiB over the best time. For example, a 300 MiB archive in 0.5 s gives 600
  // MiB/s, which meets the target.
  const double verify_rate = archive_mb / best;

  std::printf("update of %.0f MiB (archive), served over HTTPS from loopback:\n", archive_mb);
  std::printf("  download, verify and install: %.1f s\n", install_seconds);
  // The memory check is strict: a peak equal to the target prints MISSED. The verify rate only
  // needs to reach its target.
  std::printf("  peak resident memory:         %.1f MiB   (target: under %.0f MiB)  %s\n", peak_mb,
              kMemoryTargetMb, peak_mb < kMemoryTargetMb ? "ok" : "MISSED");
  std::printf(
      "  hashed signature check:       %.0f MiB/s (target: at least %.0f MiB/s, one core)  %s\n",
      verify_rate, kVerifyTargetMbPerSecond,
      verify_rate >= kVerifyTargetMbPerSecond ? "ok" : "MISSED");
  return 0;
}
