// Downloading the update archive over real HTTPS into a file.
#include "core/updates/transport/archive_download.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <random>

#include "core/runtime/runtime.hpp"
#include "core/updates/install/bundle_install.hpp"
#include "core/updates/transport/curl_http_client.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::updates {
namespace {

// The fixed seed gives the same bytes on every run; each byte keeps the low 8 bits of a 64-bit
// draw.
std::string random_bytes(std::size_t size) {
  std::mt19937_64 random(42);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

// What the progress callbacks saw.
struct Progress {
  // The callbacks may run on the runtime's thread, so what they record is guarded by this mutex.
  std::mutex mutex;
  std::vector<std::size_t> chunks;
  std::vector<std::optional<std::uint64_t>> totals;
  std::vector<std::uint64_t> on_disk;  // the file's size when each chunk was reported
  int finished = 0;
};

class ArchiveDownload : public testing::Test {
 protected:
  // Runs download_archive to completion with block_on. At each progress report it also stats the
  // destination, so a test can compare the bytes on disk with the running sum of chunks.
  Result<> download(const std::string& url, Progress& progress) {
    // The lambda captures its own copy of the path.
    auto file = destination;
    return runtime.block_on(download_archive(
        pool, url, "vellomire-updater/2026.45.0", destination,
        [&progress, file](std::size_t chunk, std::optional<std::uint64_t> total) {
          struct stat st {};
          ::stat(file.c_str(), &st);
          std::lock_guard lock(progress.mutex);
          progress.chunks.push_back(chunk);
          progress.totals.push_back(total);
          progress.on_disk.push_back(static_cast<std::uint64_t>(st.st_size));
        },
        [&progress] { ++progress.finished; }));
  }

  test::TempDir dir;
  std::filesystem::path destination = dir / "update.tar.gz";
  test::HttpsServer server;
  // The client trusts the test server's CA file, so the server must be built first, which its
  // declaration order ensures.
  CurlHttpClient client{CurlOptions{.extra_ca_file = server.ca_file()}};
  Runtime runtime{1};
  TransferPool pool{client};
};

TEST_F(ArchiveDownload, StreamsToTheFileWithProgress) {
  // A little over 3 MiB makes the body arrive in several chunks and end on an uneven size.
  const auto content = random_bytes(3 * 1024 * 1024 + 17);
  test::write_file(dir / "served.tar.gz", content);
  server.respond("/a.tar.gz", {.body_file = dir / "served.tar.gz"});
  Progress progress;
  auto result = download(server.url("/a.tar.gz"), progress);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(test::read_file(destination), content);
  EXPECT_EQ(progress.finished, 1);
  ASSERT_GT(progress.chunks.size(), 1u);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < progress.chunks.size(); ++i) {
    sum += progress.chunks[i];
    EXPECT_EQ(progress.totals[i], content.size());
    // Each chunk is on disk before it is reported: the archive is not gathered in memory.
    EXPECT_EQ(progress.on_disk[i], sum) << "chunk " << i;
  }
  EXPECT_EQ(sum, content.size());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers["accept"], "application/octet-stream");
  EXPECT_EQ(seen[0].headers["user-agent"], "vellomire-updater/2026.45.0");
  struct stat st {};
  ASSERT_EQ(::stat(destination.c_str(), &st), 0);
  // The downloaded file is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ArchiveDownload, WithoutLengthTheTotalIsUnknown) {
  test::write_file(dir / "served.tar.gz", random_bytes(200000));
  // A chunked response has no Content-Length, so every reported total is nullopt.
  server.respond("/a.tar.gz", {.body_file = dir / "served.tar.gz", .chunked = true});
  Progress progress;
  auto result = download(server.url("/a.tar.gz"), progress);
  ASSERT_TRUE(result) << result.error();
  ASSERT_FALSE(progress.totals.empty());
  for (const auto& total : progress.totals) EXPECT_EQ(total, std::nullopt);
  EXPECT_EQ(progress.finished, 1);
}

struct FailedStatus {
  int status;
  std::string message;
  // Prints just the status code for the test's label.
  friend void PrintTo(const FailedStatus& c, std::ostream* os) { *os << c.status; }
};

class ArchiveDownloadStatus : public ArchiveDownload,
                              public testing::WithParamInterface<FailedStatus> {};

// On an error status, no chunk is reported and the finish callback never runs.
TEST_P(ArchiveDownloadStatus, FailsWithStatusAndReason) {
  server.respond("/a.tar.gz", {.status = GetParam().status, .body = "no", .reason = "Whatever"});
  Progress progress;
  auto result = download(server.url("/a.tar.gz"), progress);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), GetParam().message);
  EXPECT_TRUE(progress.chunks.empty());
  EXPECT_EQ(progress.finished, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ArchiveDownloadStatus,
    testing::Values(
        FailedStatus{404, "Download request failed with status: 404 Not Found"},
        FailedStatus{500, "Download request failed with status: 500 Internal Server Error"},
        FailedStatus{599, "Download request failed with status: 599 <unknown status code>"}));

// An existing destination fails the download before any request is sent, and its content is kept.
TEST_F(ArchiveDownload, ExistingFileIsNotOverwritten) {
  test::write_file(destination, "mine");
  server.respond("/a.tar.gz", {.body = "archive"});
  Progress progress;
  auto result = download(server.url("/a.tar.gz"), progress);
  ASSERT_FALSE(result);
  EXPECT_EQ(test::read_file(destination), "mine");
  EXPECT_TRUE(server.requests().empty());
}

TEST(DownloadFolder, BesideTheBundleAndPrivate) {
  test::TempDir dir;
  // The staging folder is made in the bundle's parent with mode 0700. Replacing the Staging with
  // an error removes the folder along with the archive written into it.
  auto folder = Staging::create(dir / "Vellomire.app");
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(folder->folder().parent_path(), dir.path());
  EXPECT_TRUE(folder->beside_bundle());
  struct stat st {};
  ASSERT_EQ(::stat(folder->folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto path = folder->folder();
  test::write_file(folder->archive(), "x");
  folder = fail("gone");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(DownloadFolder, NoneWhereTheBundlesFolderIsMissing) {
  EXPECT_FALSE(Staging::create("/nonexistent/Vellomire.app"));
}

// refuse_archive_length gives nullopt for an acceptable length and a message otherwise. The bound
// kMaxArchiveSize is 2 GiB. For an archive of exactly that size, "about 6144 MB" is needed, three
// times its 2048 MB, and /proc reports 0 MB free.
TEST(ArchiveLength, OverTheBoundOrTheFreeSpaceIsRefusedBeforeTheBody) {
  test::TempDir dir;
  EXPECT_EQ(refuse_archive_length(4096, dir.path()), std::nullopt);
  auto over = refuse_archive_length(kMaxArchiveSize + 1, dir.path());
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->starts_with("The update archive is larger than the limit of 2 GiB")) << *over;
  // /proc has no room at all.
  auto short_of_space = refuse_archive_length(kMaxArchiveSize, "/proc");
  ASSERT_TRUE(short_of_space);
  EXPECT_EQ(*short_of_space, std::string("Not enough free space for the update in /proc: it "
                                         "needs about 6144 MB and 0 MB are free"))
      << *short_of_space;
}

}  // namespace
}  // namespace vellomire::updates
