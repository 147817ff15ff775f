// The self-updater as the app uses it: created for endpoints, checking over HTTPS, and
// downloading, verifying and installing a real signed archive into a temporary bundle.
#include "core/updates/flow/release_updater.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/runtime/runtime.hpp"
#include "core/updates/archive_builder.hpp"
#include "core/updates/delta/delta_stage.hpp"
#include "core/updates/delta/delta_writer.hpp"
#include "core/updates/install/bundle_identity.hpp"
#include "core/updates/minisign_fixture.hpp"
#include "core/updates/transport/curl_http_client.hpp"
#include "platform/bundle_ops.hpp"
#include "platform/update_target.hpp"
#include "support/https_server.hpp"
#include "support/recording_log.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::updates {
namespace {

namespace fs = std::filesystem;

// Appends the identity file's own name to the entries and sorts them, so each identity built here
// names itself, and the same set gives the same identity whatever order the caller lists it in.
// The default platform and identifier are the ones the updater made by make() expects, so tests
// change only the field they mean to break.
bundle::BundleIdentity identity(std::string version, std::vector<std::string> entries,
                                std::string platform = "linux-x86_64",
                                std::string identifier = "com.vellomire.desktop") {
  // The identity file sits inside the bundle too, so an identity that left it out would leave an
  // entry it does not name.
  entries.emplace_back(bundle::kIdentityFileName);
  std::sort(entries.begin(), entries.end());
  return {std::move(identifier), std::move(version), std::move(platform), std::move(entries)};
}

// Members initialise in declaration order: the signer writes its keys into `dir`, and `bundle_dir`
// and `executable` are built from `dir`, so `dir` has to stay first.
class Updater : public testing::Test {
 protected:
  // `pubkeys`: the build's key list, the signer's key when empty.
  std::unique_ptr<ReleaseUpdater> make(fs::path running, std::string pubkeys = "",
                                       bool signed_manifests = false) {
    // Current version "2026.45.0" matches the identity install_old() writes and the `from` version
    // of with_delta(). The curl client is given the test server's CA file so its certificate is
    // accepted over HTTPS. The state folder is a separate temporary folder, so a test can seed or
    // inspect kFailedVersionFile in it.
    return std::make_unique<ReleaseUpdater>(
        ReleaseUpdaterConfig{pubkeys.empty() ? signer.public_key_base64() : pubkeys, "2026.45.0",
                             std::move(running), UpdateTarget{"linux", "x86_64", "app"},
                             state.path(), kCheckDeadline, signed_manifests},
        std::make_unique<CurlHttpClient>(CurlOptions{.extra_ca_file = server.ca_file()}),
        platform::make_bundle_ops());
  }
  // The installed bundle: the executable and its identity, plus `extra` entries it names.
  void install_old(const std::vector<std::string>& extra = {}) {
    // The executable lives under Contents, which is why "Contents" is always among the named
    // entries. Each `extra` name is written at the bundle's top level and named in the identity,
    // so it counts as part of the app, not as a user's file.
    fs::create_directories(executable.parent_path());
    test::write_file(executable, "old");
    std::vector<std::string> entries{"Contents"};
    for (const auto& name : extra) {
      test::write_file(bundle_dir / name, "only in the old bundle");
      entries.push_back(name);
    }
    // Written last, with version "2026.45.0", the same version make() gives the updater as the
    // current one.
    test::write_file(bundle_dir / bundle::kIdentityFileName,
                     bundle::format_bundle_identity(identity("2026.45.0", entries)));
  }
  // A signed archive of a bundle with this identity, served at /update.tar.gz.
  UpdateDescriptor publish(const bundle::BundleIdentity& id, std::string announced = "2026.46.0",
                           const test::MinisignSigner* by = nullptr) {
    // The archive's top folder is "whatever.app", not "Vellomire.app". The tests still expect the
    // new executable at `bundle_dir`, so the installed path comes from the running bundle, not
    // from the archive's folder name. The executable is packed with mode 0755.
    test::write_tar_gz(
        dir / "update.tar.gz",
        {test::folder("whatever.app/"), test::folder("whatever.app/Contents/"),
         test::folder("whatever.app/Contents/MacOS/"),
         test::file("whatever.app/Contents/MacOS/vellomire-desktop", "new", 0755),
         test::file("whatever.app/vellomire-bundle.json", bundle::format_bundle_identity(id))});
    // Served from the file, so later rewrites of update.tar.gz by the same test change what is
    // downloaded.
    server.respond("/update.tar.gz", {.body_file = dir / "update.tar.gz"});
    UpdateDescriptor update;
    update.version = announced;
    update.url = server.url("/update.tar.gz");
    // The trusted comment binds the announced version. `by` lets a test sign with another key,
    // while settings.pubkey below stays the fixture signer's key either way.
    update.signature =
        (by ? *by : signer).sign(dir / "update.tar.gz", false, "timestamp:1\tversion:" + announced);
    update.settings.pubkey = signer.public_key_base64();
    return update;
  }
  // What the bundle's folder holds besides the bundle.
  std::vector<std::string> beside() const {
    // An empty result means no download, staging folder or swapped-out bundle was left in the apps
    // folder.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir / "apps"))
      if (e.path() != bundle_dir) left.push_back(e.path().filename());
    return left;
  }

  test::TempDir dir;
  test::MinisignSigner signer{dir.path()};
  test::HttpsServer server;
  Runtime runtime{1};
  test::TempDir state;
  // The apps folder is the bundle's parent: staging folders are expected to appear there, which
  // beside() lists.
  fs::path bundle_dir = dir / "apps/Vellomire.app";
  fs::path executable = bundle_dir / "Contents/MacOS/vellomire-desktop";
};

struct CreateCase {
  const char* name;
  std::vector<std::string> endpoints;
  std::string executable;
  std::string message;  // empty: created
  // gtest calls PrintTo when it prints a parameter, so failures show the case's name.
  friend void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }
};

class UpdaterCreate : public Updater, public testing::WithParamInterface<CreateCase> {};

TEST_P(UpdaterCreate, Checks) {
  // Only `executable` and `endpoints` vary: create() is checked without any network request.
  auto updater = make(GetParam().executable);
  auto created = updater->create(GetParam().endpoints);
  if (GetParam().message.empty()) {
    EXPECT_TRUE(created) << created.error();
  } else {
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), GetParam().message);
  }
}

// "PlainHttp" lists an https endpoint first, so one non-https endpoint anywhere in the list is
// enough to refuse. "ExecutableWithoutParent" is a bare file name whose parent path is empty, so
// no extract path can be derived. The lambda names each instance after its case.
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

// The most specific key comes first, with the "-app" suffix, then the plain platform key.
// Manifests in these tests use only "linux-x86_64", so the second key is the one that matches.
TEST(UpdaterTarget, ThisBuildAsksForLinuxX8664) {
  EXPECT_EQ(platform_keys(platform::update_target()),
            (std::vector<std::string>{"linux-x86_64-app", "linux-x86_64"}));
}

// The "stale" entry is named in the old identity, so it is the app's own; it must be gone
// afterwards, which shows the new bundle replaces the old one rather than being merged into it.
TEST_F(Updater, ChecksAndInstallsASignedArchive) {
  install_old({"stale"});
  auto signature = publish(identity("2026.46.0", {"Contents"})).signature;
  // The manifest announces "v2026.46.0" with a leading "v", while the archive's identity says
  // "2026.46.0". Install still succeeds, so the prefix is accepted.
  nlohmann::json manifest{
      {"version", "v2026.46.0"},
      {"platforms",
       {{"linux-x86_64", {{"url", server.url("/update.tar.gz")}, {"signature", signature}}}}}};
  server.respond("/channels/stable.json", {.body = manifest.dump()});

  auto updater = make(executable);
  auto checker = updater->create({server.url("/channels/stable.json")});
  ASSERT_TRUE(checker) << checker.error();
  // block_on runs the coroutine to its end. The outer result carries an error, and the inner
  // optional is empty when nothing newer is offered, hence the two asserts and `**found` below.
  auto found = runtime.block_on((*checker)->check());
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);

  // The callback gets each chunk's size and the reported total. After the install, the chunks sum
  // to the archive's size, the last total equals that sum, and the finish callback has run once.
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
  EXPECT_FALSE(fs::exists(bundle_dir / "stale"));
  EXPECT_EQ(received, fs::file_size(dir / "update.tar.gz"));
  EXPECT_EQ(total, received);
  EXPECT_EQ(finished, 1);
  // Nothing of the download or the swap is left beside the bundle.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "apps")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"Vellomire.app"});
}

// Key rotation under way: a build that trusts the old key and the new one, and requires signed
// manifests, takes a manifest and a release both signed with the new key, and installs it.
TEST_F(Updater, ATwoKeyBuildInstallsAReleaseSignedByItsSecondKey) {
  // The installed bundle has no extra entries here: only the keys and the manifest's signature are
  // under test.
  install_old();
  test::TempDir new_keys;
  // The rotated signer keeps its keys in a folder of its own, so they cannot mix with the fixture
  // signer's files in `dir`.
  const test::MinisignSigner rotated(new_keys.path(), "new");
  auto signature = publish(identity("2026.46.0", {"Contents"}), "2026.46.0", &rotated).signature;
  const std::string manifest =
      nlohmann::json{
          {"version", "2026.46.0"},
          {"platforms",
           {{"linux-x86_64", {{"url", server.url("/update.tar.gz")}, {"signature", signature}}}}}}
          .dump();
  // Written to a file so the detached signature covers exactly the bytes the server sends for
  // stable.json.
  test::write_file(new_keys / "stable.json", manifest);
  server.respond("/channels/stable.json", {.body = manifest});
  // The .minisig is served as the raw signature file, decoded from the base64 that sign() returns.
  // Its trusted comment names the channel and an expiry far ahead.
  server.respond(
      "/channels/stable.json.minisig",
      {.body = test::from_base64(rotated.sign(new_keys / "stable.json", false,
                                              "channel:stable\texpires:2999-01-01T00:00:00Z"))});

  // Both public keys are joined with ";", and signed manifests are required, so the check fetches
  // and verifies stable.json.minisig against the key list.
  auto updater =
      make(executable, signer.public_key_base64() + ";" + rotated.public_key_base64(), true);
  auto checker = updater->create({server.url("/channels/stable.json")});
  ASSERT_TRUE(checker) << checker.error();
  auto found = runtime.block_on((*checker)->check());
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  auto installed = runtime.block_on(updater->download_and_install(**found, {}, {}));
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(test::read_file(executable), "new");
}

// This archive holds no identity file, but the expected error is the signature failure: the
// tampered download is refused on its signature.
TEST_F(Updater, TamperedArchiveLeavesTheBundleAndRemovesTheDownload) {
  install_old();
  test::write_tar_gz(dir / "update.tar.gz",
                     {test::folder("a.app/"), test::file("a.app/vellomire-desktop", "new")});
  UpdateDescriptor update;
  update.version = "2026.46.0";
  update.url = server.url("/update.tar.gz");
  update.signature = signer.sign(dir / "update.tar.gz", false, "version:2026.46.0");
  update.settings.pubkey = signer.public_key_base64();
  // One byte is appended after signing, so the served file no longer matches the signature.
  test::write_file(dir / "update.tar.gz", test::read_file(dir / "update.tar.gz") + "x");
  server.respond("/update.tar.gz", {.body_file = dir / "update.tar.gz"});

  auto updater = make(executable);
  // Null callbacks are accepted in place of progress and finish handlers.
  auto installed = runtime.block_on(updater->download_and_install(update, nullptr, nullptr));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "The signature verification failed");
  EXPECT_EQ(test::read_file(executable), "old");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "apps")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"Vellomire.app"});
}

// No route is registered for /missing.tar.gz, and the descriptor carries no signature. The error
// is expected to report the server's 404 status line.
TEST_F(Updater, DownloadErrorStatus) {
  install_old();
  UpdateDescriptor update;
  update.version = "2026.46.0";
  update.url = server.url("/missing.tar.gz");
  auto updater = make(executable);
  auto installed = runtime.block_on(updater->download_and_install(update, nullptr, nullptr));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "Download request failed with status: 404 Not Found");
}

// The new bundle as publish() packs it, unpacked, and the delta to it from the installed one,
// offered in the descriptor's manifest beside the archive, signed for `file_name`.
UpdateDescriptor with_delta(UpdateDescriptor update, const fs::path& installed,
                            const fs::path& folder, const test::MinisignSigner& signer,
                            test::HttpsServer& server, const std::string& file_name) {
  // Builds on disk the same tree publish() packs, with the executable at mode 0755, so applying
  // the delta to the old bundle gives what the archive would.
  const auto next = folder / "next";
  fs::create_directories(next / "Contents/MacOS");
  test::write_file(next / "Contents/MacOS/vellomire-desktop", "new");
  fs::permissions(next / "Contents/MacOS/vellomire-desktop", fs::perms(0755));
  test::write_file(next / bundle::kIdentityFileName,
                   bundle::format_bundle_identity(identity("2026.46.0", {"Contents"})));
  const auto delta = folder / "to-2026.46.0.delta";
  // Computed from the installed bundle, so it only applies to the exact files install_old() wrote.
  EXPECT_TRUE(delta::write_delta(installed, next, delta));
  server.respond("/to-2026.46.0.delta", {.body_file = delta});
  // The trusted comment binds the target version, the `from` version and the file name. Passing
  // another `file_name` gives a delta whose signature names the wrong file.
  const auto signature =
      signer.sign(delta, false, "version:2026.46.0\tfrom:2026.45.0\tfile:" + file_name);
  // Deltas are keyed by the version they start from; "2026.45.0" matches current_version below.
  // The size is that of the delta file as written.
  nlohmann::json deltas{{"2026.45.0",
                         {{"url", server.url("/to-2026.46.0.delta")},
                          {"signature", signature},
                          {"size", fs::file_size(delta)}}}};
  update.current_version = "2026.45.0";
  // Only raw_manifest carries the deltas, next to the archive's own url and signature, under the
  // platform key.
  update.raw_manifest =
      nlohmann::json{
          {"version", "2026.46.0"},
          {"platforms",
           {{"linux-x86_64",
             {{"url", update.url}, {"signature", update.signature}, {"deltas", deltas}}}}}}
          .dump();
  return update;
}

TEST_F(Updater, InstallsThroughADeltaOrElseFromTheArchiveWithOneWarningThatSaysWhy) {
  for (const bool usable : {true, false}) {
    SCOPED_TRACE(usable ? "usable delta" : "delta signed for another file");
    // Each pass starts from a freshly written old bundle, since the first pass replaces it.
    fs::remove_all(bundle_dir);
    install_old();
    test::TempDir made;
    // Publishing again each pass also rewrites update.tar.gz and its route, which the fallback
    // downloads.
    auto update = with_delta(publish(identity("2026.46.0", {"Contents"})), bundle_dir, made.path(),
                             signer, server, usable ? "to-2026.46.0.delta" : "other.delta");
    const auto delta_size = fs::file_size(made / "to-2026.46.0.delta");
    test::RecordingLog log;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    auto updater = make(executable);
    auto installed = runtime.block_on(updater->download_and_install(
        update,
        [&](std::size_t chunk, std::optional<std::uint64_t> t) {
          received += chunk;
          total = t;
        },
        nullptr));
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(test::read_file(executable), "new");
    EXPECT_EQ(beside(), std::vector<std::string>{});
    std::vector<test::LogRecord> warnings;
    for (const auto& record : log.records())
      if (record.level == log::Level::Warn) warnings.push_back(record);
    if (usable) {
      // Only the delta was downloaded, and nothing was logged as a warning.
      EXPECT_EQ(received, delta_size);
      EXPECT_EQ(warnings, std::vector<test::LogRecord>{});
    } else {
      // The progress goes on over both downloads.
      EXPECT_EQ(received, delta_size + fs::file_size(dir / "update.tar.gz"));
      EXPECT_EQ(total, received);
      ASSERT_EQ(warnings.size(), 1U);
      EXPECT_EQ(warnings[0].target, "updater");
      // A fixed kDeltaFallback prefix, then why: the file name the signature names against the one
      // served.
      EXPECT_EQ(warnings[0].message,
                std::string(delta::kDeltaFallback) +
                    "its signature names file:\"other.delta\", not \"to-2026.46.0.delta\"");
    }
  }
}

// Staged while the old version runs: the swap comes later and keeps the replaced bundle beside
// the new one until the new version has started.
TEST_F(Updater, StagesBesideTheBundleAndKeepsThePreviousAfterTheSwap) {
  install_old();
  auto update = publish(identity("2026.46.0", {"Contents"}));
  auto updater = make(executable);
  // Staging leaves the running bundle as it is, with one hidden folder beside it whose name starts
  // with the bundle's name.
  auto staged = runtime.block_on(updater->stage(update, nullptr, nullptr));
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(test::read_file(executable), "old");
  ASSERT_EQ(beside().size(), 1U);
  EXPECT_TRUE(beside()[0].starts_with(".Vellomire.app.update-"));

  // swap() takes the staged update by value, so it can be swapped only once.
  ASSERT_TRUE(runtime.block_on(updater->swap(std::move(*staged))));
  EXPECT_EQ(test::read_file(executable), "new");
  // After the swap, the old bundle sits inside the staging folder and the staging folder sits in
  // the apps folder. The test checks the reported paths against both.
  auto swapped = updater->swapped();
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped->version, "2026.46.0");
  EXPECT_EQ(swapped->previous_version, "2026.45.0");
  EXPECT_EQ(swapped->bundle, bundle_dir);
  EXPECT_EQ(test::read_file(swapped->previous / "Contents/MacOS/vellomire-desktop"), "old");
  EXPECT_EQ(swapped->previous.parent_path(), swapped->staging);
  EXPECT_EQ(swapped->staging.parent_path(), dir / "apps");
}

// A staged update dropped before its swap (the stop was not confirmed) takes its files along.
TEST_F(Updater, DroppingAStagedUpdateRemovesItsFiles) {
  install_old();
  auto updater = make(executable);
  auto staged = runtime.block_on(
      updater->stage(publish(identity("2026.46.0", {"Contents"})), nullptr, nullptr));
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(beside().size(), 1U);
  // Dropping the staged value, without swapping, is expected to remove the staging folder beside
  // the bundle.
  staged->reset();
  EXPECT_TRUE(beside().empty());
  EXPECT_EQ(test::read_file(executable), "old");
  EXPECT_FALSE(updater->swapped());
}

// A folder that holds files of the user's beside the app is never replaced: nothing is
// downloaded and nothing is touched.
TEST_F(Updater, RefusesAFolderThatHoldsFilesThatAreNotPartOfTheApp) {
  install_old();
  // Four names are unnamed by the identity. The error lists them sorted, quoted, with inner quotes
  // escaped, showing three: "photos" sorts last and is counted as "and 1 more".
  for (const auto* name : {"notes.txt", "photos", "a \"quoted\" name", "more"})
    test::write_file(bundle_dir / name, "the user's");
  auto update = publish(identity("2026.46.0", {"Contents"}));
  auto updater = make(executable);
  auto staged = runtime.block_on(updater->stage(update, nullptr, nullptr));
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), bundle_dir.string() +
                                " holds files that are not part of the app: \"a \\\"quoted\\\" "
                                "name\", \"more\", \"notes.txt\" and 1 more");
  EXPECT_EQ(test::read_file(bundle_dir / "notes.txt"), "the user's");
  EXPECT_EQ(test::read_file(executable), "old");
  EXPECT_TRUE(beside().empty());
  // No request for the archive was made: the folder is refused before any download.
  for (const auto& request : server.requests()) EXPECT_NE(request.path, "/update.tar.gz");
}

// The signature binds the version only: what was unpacked must be this app, for this
// platform, at the announced version.
TEST_F(Updater, RefusesAnUnpackedBundleThatIsNotTheAnnouncedApp) {
  struct Case {
    const char* name;
    bundle::BundleIdentity id;
    std::string message;
  };
  // Each case breaks one field of an otherwise valid identity. In "unnamed entries" the identity
  // names only itself, so "Contents" is unnamed.
  const Case cases[] = {
      {"another app", identity("2026.46.0", {"Contents"}, "linux-x86_64", "com.example.other"),
       "The update's bundle is \"com.example.other\", not \"com.vellomire.desktop\""},
      {"another platform", identity("2026.46.0", {"Contents"}, "darwin-aarch64"),
       "The update's bundle is built for \"darwin-aarch64\", not \"linux-x86_64\""},
      {"another version", identity("2026.47.0", {"Contents"}),
       "The update's bundle holds version \"2026.47.0\" but the update endpoint announced "
       "version \"2026.46.0\""},
      {"unnamed entries", identity("2026.46.0", {}),
       "The update's bundle holds entries its identity does not name: \"Contents\""},
  };
  // One updater serves all the cases; each publish() replaces the served archive, and after each
  // refusal nothing is left beside the bundle.
  install_old();
  auto updater = make(executable);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto update = publish(c.id);
    auto staged = runtime.block_on(updater->stage(update, nullptr, nullptr));
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), c.message);
    EXPECT_EQ(test::read_file(executable), "old");
    EXPECT_TRUE(beside().empty());
  }
}

// A version that did not start is remembered in the state folder and not offered again, until
// another one is announced.
TEST_F(Updater, DoesNotOfferAVersionThatFailedToStartUntilAnotherIsAnnounced) {
  install_old();
  // The state file holds the version that failed to start, followed by a newline.
  test::write_file(state / std::string(kFailedVersionFile), "2026.46.0\n");
  auto updater = make(executable);
  // The signature is only text here: check() takes it as given, and nothing is downloaded in this
  // test. Each call registers a new manifest and creates a new checker.
  auto announce = [&](const std::string& version) {
    nlohmann::json manifest{
        {"version", version},
        {"platforms",
         {{"linux-x86_64", {{"url", server.url("/update.tar.gz")}, {"signature", "c2ln"}}}}}};
    server.respond("/channels/stable.json", {.body = manifest.dump()});
    auto checker = updater->create({server.url("/channels/stable.json")});
    EXPECT_TRUE(checker);
    return runtime.block_on((*checker)->check());
  };
  auto same = announce("2026.46.0");
  ASSERT_TRUE(same) << same.error();
  // The announced version equals the failed one, so nothing is offered and the record stays.
  EXPECT_FALSE(*same);
  EXPECT_TRUE(fs::exists(state / std::string(kFailedVersionFile)));

  auto newer = announce("2026.47.0");
  ASSERT_TRUE(newer) << newer.error();
  ASSERT_TRUE(*newer);
  EXPECT_EQ((*newer)->version, "2026.47.0");
  // Offering a different version clears the record.
  EXPECT_FALSE(fs::exists(state / std::string(kFailedVersionFile)));
}

// Files the user adds to the bundle's folder while the server stops: checked again right
// before the swap, and refused as before the download, keeping everything.
TEST_F(Updater, RefusesTheSwapWhenTheUserAddedFilesSinceTheDownload) {
  install_old();
  auto updater = make(executable);
  auto staged = runtime.block_on(
      updater->stage(publish(identity("2026.46.0", {"Contents"})), nullptr, nullptr));
  ASSERT_TRUE(staged) << staged.error();
  // Written after staging, so the check before the download had passed.
  test::write_file(bundle_dir / "notes.txt", "the user's");
  // Refused at the swap: the staging folder is removed, the old bundle stays, and swapped() stays
  // empty.
  auto swapped = runtime.block_on(updater->swap(std::move(*staged)));
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error(),
            bundle_dir.string() + " holds files that are not part of the app: \"notes.txt\"");
  EXPECT_EQ(test::read_file(bundle_dir / "notes.txt"), "the user's");
  EXPECT_EQ(test::read_file(executable), "old");
  EXPECT_TRUE(beside().empty());
  EXPECT_FALSE(updater->swapped());
}

// The exit path stops the updater's pool while a swap may be under way: afterwards the bundle
// and what swapped() reports agree, whichever came first.
TEST_F(Updater, ASwapUnderWayWhenTheUpdaterFinishesIsReportedAsItEnded) {
  install_old();
  auto updater = make(executable);
  auto staged = runtime.block_on(
      updater->stage(publish(identity("2026.46.0", {"Contents"})), nullptr, nullptr));
  ASSERT_TRUE(staged) << staged.error();
  // Detached on the runtime's context, so the swap may still be running, or not have started, when
  // finish() and stop() are called just below.
  boost::asio::co_spawn(runtime.context(), updater->swap(std::move(*staged)),
                        boost::asio::detached);
  updater->finish();
  runtime.stop();
  const auto swapped = updater->swapped();
  if (swapped) {
    EXPECT_EQ(test::read_file(executable), "new");
    EXPECT_EQ(test::read_file(swapped->previous / "Contents/MacOS/vellomire-desktop"), "old");
    // The swapped-out bundle is kept in the staging folder; the test removes it itself.
    fs::remove_all(swapped->staging);
  } else {
    EXPECT_EQ(test::read_file(executable), "old");
  }
}

// Files the user adds while the update downloads are found once it is unpacked, while the
// server still runs: nothing of the update stays.
TEST_F(Updater, RefusesTheUpdateWhenTheUserAddedFilesDuringTheDownload) {
  install_old();
  auto update = publish(identity("2026.46.0", {"Contents"}));
  auto updater = make(executable);
  // The progress callback adds a user file to the bundle mid-download. The refusal that follows
  // shows the contents are checked again after unpacking, not only before the download.
  auto staged = runtime.block_on(updater->stage(
      update,
      [this](std::size_t, std::optional<std::uint64_t>) {
        // The callback fires per chunk; the check keeps the write to the first one.
        if (!fs::exists(bundle_dir / "notes.txt"))
          test::write_file(bundle_dir / "notes.txt", "mine");
      },
      nullptr));
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(),
            bundle_dir.string() + " holds files that are not part of the app: \"notes.txt\"");
  EXPECT_EQ(test::read_file(bundle_dir / "notes.txt"), "mine");
  EXPECT_EQ(test::read_file(executable), "old");
  EXPECT_TRUE(beside().empty());
}

}  // namespace
}  // namespace vellomire::updates
