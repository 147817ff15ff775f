// The self-updater as the app uses it: created for endpoints, checking over HTTPS, and
// downloading, verifying and installing a real signed archive into a temporary bundle.
#include "core/updates/flow/release_updater.hpp"

#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "core/updates/archive_builder.hpp"
#include "core/updates/minisign_fixture.hpp"
#include "core/updates/transport/curl_http_client.hpp"
#include "platform/bundle_ops.hpp"
#include "platform/update_target.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::updates {
namespace {

namespace fs = std::filesystem;

class Updater : public testing::Test {
 protected:
  std::unique_ptr<ReleaseUpdater> make(fs::path running) {
    return std::make_unique<ReleaseUpdater>(
        ReleaseUpdaterConfig{signer.public_key_base64(), "2026.45.0", std::move(running),
                             UpdateTarget{"linux", "x86_64", "app"}},
        std::make_unique<CurlHttpClient>(CurlOptions{.extra_ca_file = server.ca_file()}),
        platform::make_bundle_ops());
  }

  test::TempDir dir;
  test::MinisignSigner signer{dir.path()};
  test::HttpsServer server;
  Runtime runtime{1};
  fs::path executable = dir / "apps/Vellomire.app/Contents/MacOS/vellomire-desktop";
};

struct CreateCase {
  const char* name;
  std::vector<std::string> endpoints;
  std::string executable;
  std::string message;  // empty: created
  friend void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }
};

class UpdaterCreate : public Updater, public testing::WithParamInterface<CreateCase> {};

TEST_P(UpdaterCreate, Checks) {
  auto updater = make(GetParam().executable);
  auto created = updater->create(GetParam().endpoints);
  if (GetParam().message.empty()) {
    EXPECT_TRUE(created) << created.error();
  } else {
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, UpdaterCreate,
    testing::Values(
        CreateCase{
            "OneHttpsEndpoint", {"https://r.example/channels/stable.json"}, "/opt/v/app", ""},
        CreateCase{"NoEndpoints", {}, "/opt/v/app", "Updater does not have any endpoints set."},
        CreateCase{"PlainHttp",
                   {"https://r.example/a.json", "http://r.example/channels/stable.json"},
                   "/opt/v/app",
                   "The configured updater endpoint must use a secure protocol like `https`."},
        CreateCase{"ExecutableWithoutParent",
                   {"https://r.example/channels/stable.json"},
                   "vellomire-desktop",
                   "Failed to determine updater package extract path."}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(UpdaterTarget, ThisBuildAsksForLinuxX8664) {
  EXPECT_EQ(platform_keys(platform::update_target()),
            (std::vector<std::string>{"linux-x86_64-app", "linux-x86_64"}));
}

TEST_F(Updater, ChecksAndInstallsASignedArchive) {
  fs::create_directories(executable.parent_path());
  test::write_file(executable, "old");
  test::write_file(executable.parent_path() / "stale", "only in the old bundle");
  test::write_tar_gz(dir / "update.tar.gz",
                     {test::folder("whatever.app/"), test::folder("whatever.app/Contents/"),
                      test::folder("whatever.app/Contents/MacOS/"),
                      test::file("whatever.app/Contents/MacOS/vellomire-desktop", "new", 0755)});
  auto signature = signer.sign(dir / "update.tar.gz", false, "timestamp:1\tversion:2026.46.0");
  server.respond("/update.tar.gz", {.body_file = dir / "update.tar.gz"});
  nlohmann::json manifest{
      {"version", "v2026.46.0"},
      {"platforms",
       {{"linux-x86_64", {{"url", server.url("/update.tar.gz")}, {"signature", signature}}}}}};
  server.respond("/channels/stable.json", {.body = manifest.dump()});

  auto updater = make(executable);
  auto checker = updater->create({server.url("/channels/stable.json")});
  ASSERT_TRUE(checker) << checker.error();
  auto found = runtime.block_on((*checker)->check());
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);

  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  int finished = 0;
  auto installed = runtime.block_on(updater->download_and_install(
      **found,
      [&](std::size_t chunk, std::optional<std::uint64_t> t) {
        received += chunk;
        total = t;
      },
      [&] { ++finished; }));
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(test::read_file(executable), "new");
  EXPECT_FALSE(fs::exists(executable.parent_path() / "stale"));
  EXPECT_EQ(received, fs::file_size(dir / "update.tar.gz"));
  EXPECT_EQ(total, received);
  EXPECT_EQ(finished, 1);
  // Nothing of the download or the swap is left beside the bundle.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "apps")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"Vellomire.app"});
}

TEST_F(Updater, TamperedArchiveLeavesTheBundleAndRemovesTheDownload) {
  fs::create_directories(executable.parent_path());
  test::write_file(executable, "old");
  test::write_tar_gz(dir / "update.tar.gz",
                     {test::folder("a.app/"), test::file("a.app/vellomire-desktop", "new")});
  UpdateDescriptor update;
  update.version = "2026.46.0";
  update.url = server.url("/update.tar.gz");
  update.signature = signer.sign(dir / "update.tar.gz", false, "version:2026.46.0");
  update.settings.pubkey = signer.public_key_base64();
  test::write_file(dir / "update.tar.gz", test::read_file(dir / "update.tar.gz") + "x");
  server.respond("/update.tar.gz", {.body_file = dir / "update.tar.gz"});

  auto updater = make(executable);
  auto installed = runtime.block_on(updater->download_and_install(update, nullptr, nullptr));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "The signature verification failed");
  EXPECT_EQ(test::read_file(executable), "old");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "apps")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"Vellomire.app"});
}

TEST_F(Updater, DownloadErrorStatus) {
  fs::create_directories(executable.parent_path());
  UpdateDescriptor update;
  update.version = "2026.46.0";
  update.url = server.url("/missing.tar.gz");
  auto updater = make(executable);
  auto installed = runtime.block_on(updater->download_and_install(update, nullptr, nullptr));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "Download request failed with status: 404 Not Found");
}

}  // namespace
}  // namespace vellomire::updates
