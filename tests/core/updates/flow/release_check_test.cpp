// The check over real HTTPS: status rules, manifest reading, log records, several endpoints.
#include "core/updates/flow/release_check.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/runtime/runtime.hpp"
#include "core/updates/transport/curl_http_client.hpp"
#include "core/updates/transport/endpoint.hpp"
#include "support/https_server.hpp"
#include "support/recording_log.hpp"

namespace vellomire::updates {
namespace {

using test::LogRecord;
// Debug level is kept by the fixture's log, so the checks below can count every debug record a
// check writes.
constexpr auto kDebug = log::Level::Debug;
constexpr auto kError = log::Level::Error;
// Records are filtered by this target, so log lines from the transport or runtime do not enter the
// comparisons.
constexpr std::string_view kTarget = kSelfUpdaterTarget;

// The leading "v" in the version is expected to be dropped: the descriptor in the first test reads
// "2026.46.0". Only the "linux-x86_64" platform is listed, so the lookup finds nothing under the
// app-specific name and falls back to the plain one.
const std::string kManifest =
    R"({"version": "v2026.46.0", "platforms": {"linux-x86_64": {"url": "https://r.example/a.tar.gz", "signature": "SIG"}}})";

// Each test gets its own HTTPS server, a client that trusts that server's CA file, a
// single-threaded runtime and a transfer pool over the client.
class ReleaseCheck : public testing::Test {
 protected:
  // Each URL goes through read_endpoint, as the app does. A URL it rejects fails the test but is
  // still passed on as written through value_or. The target {"linux","x86_64","app"} yields the
  // fallback names "linux-x86_64-app" then "linux-x86_64". block_on runs the check to completion
  // on the runtime.
  Result<std::optional<UpdateDescriptor>> check(
      std::vector<std::string> urls, std::chrono::milliseconds deadline = kCheckDeadline) {
    CheckSettings s;
    s.deadline = deadline;
    for (auto& url : urls) {
      auto endpoint = read_endpoint(url);
      EXPECT_TRUE(endpoint) << endpoint.error();
      s.endpoints.push_back(endpoint.value_or(url));
    }
    s.target = {"linux", "x86_64", "app"};
    s.current_version = "2026.45.0";
    s.pubkey = "KEY";
    s.user_agent = "vellomire-updater/2026.45.0";
    return runtime.block_on(check_endpoints(pool, std::move(s)));
  }
  std::vector<LogRecord> records() { return log.records(kTarget); }

  test::HttpsServer server;
  CurlHttpClient client{CurlOptions{.extra_ca_file = server.ca_file()}};
  Runtime runtime{1};
  TransferPool pool{client};  // stopped before the runtime goes
  test::RecordingLog log{kDebug};
};

// Four debug records in order: the body re-serialized compactly by nlohmann, the parsed response,
// then one search per fallback name, app-specific first.
TEST_F(ReleaseCheck, NewerManifestGivesAnUpdate) {
  server.respond("/channels/stable.json", {.body = kManifest});
  auto result = check({server.url("/channels/stable.json")});
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->version, "2026.46.0");
  EXPECT_EQ((*result)->url, "https://r.example/a.tar.gz");
  EXPECT_EQ((*result)->raw_manifest, kManifest);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers["accept"], "application/json");
  EXPECT_EQ(seen[0].headers["user-agent"], "vellomire-updater/2026.45.0");

  auto r = records();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], (LogRecord{kDebug, "vellomire_updater",
                             "update response: " + nlohmann::json::parse(kManifest).dump()}));
  EXPECT_EQ(r[1].message.rfind("parsed release response {", 0), 0u) << r[1].message;
  EXPECT_EQ(r[2].message, "Searching for updater target 'linux-x86_64-app' in release data");
  EXPECT_EQ(r[3].message, "Searching for updater target 'linux-x86_64' in release data");
}

// A flat manifest with url and signature at the top level is also accepted. An equal version is a
// success holding an empty optional, not an error.
TEST_F(ReleaseCheck, SameVersionIsNoUpdate) {
  server.respond(
      "/m",
      {.body = R"({"version": "2026.45.0", "url": "https://r.example/a", "signature": "S"})"});
  auto result = check({server.url("/m")});
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(*result);
}

// A 204 is success with nothing and stops the walk over the endpoints, so "/never" is not
// requested.
TEST_F(ReleaseCheck, NoContentEndsTheCheckWithNothing) {
  server.respond("/m", {.status = 204});
  server.respond("/never", {.body = kManifest});
  auto result = check({server.url("/m"), server.url("/never")});
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(*result);
  EXPECT_EQ(records(), (std::vector<LogRecord>{{kDebug, "vellomire_updater",
                                                "update endpoint returned 204 No Content"}}));
  EXPECT_EQ(server.requests().size(), 1u);
}

class ReleaseCheckFailing : public ReleaseCheck, public testing::WithParamInterface<int> {};

// Redirects (302) and 304 count as failures like 404 and 500. The valid manifest in the body is
// ignored, and only the generic message is returned.
TEST_P(ReleaseCheckFailing, StatusEndsInNoValidRelease) {
  server.respond("/m", {.status = GetParam(), .body = kManifest});
  auto result = check({server.url("/m")});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not fetch a valid release JSON from the remote");
  EXPECT_EQ(
      records(),
      (std::vector<LogRecord>{{kError, "vellomire_updater",
                               "update endpoint did not respond with a successful status code"}}));
}

INSTANTIATE_TEST_SUITE_P(Statuses, ReleaseCheckFailing, testing::Values(404, 500, 302, 304));

// A body that is not JSON ends the check at once without trying the next endpoint, unlike a
// readable JSON body with missing fields.
TEST_F(ReleaseCheck, BodyThatIsNotJsonEndsTheCheck) {
  server.respond("/m", {.body = "<html>maintenance</html>"});
  server.respond("/never", {.body = kManifest});
  auto result = check({server.url("/m"), server.url("/never")});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("error decoding response body: ")) << result.error();
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ReleaseCheck, UnreadableManifestIsLoggedAndReturned) {
  server.respond("/m", {.body = R"({"version": "2026.46.0", "url": "https://r.example/a"})"});
  auto result = check({server.url("/m")});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the `signature` field was not set on the updater response");
  auto r = records();
  // The first of the two records is the debug dump of the response, written before deserialization
  // fails.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1], (LogRecord{kError, "vellomire_updater",
                             "failed to deserialize update response: the `signature` field was "
                             "not set on the updater response"}));
}

TEST_F(ReleaseCheck, TransportFailureIsLoggedAndReturned) {
  // Nothing answers on this address, so the failure comes from the transport. The logged message
  // embeds the returned error word for word.
  auto result = check({"https://127.0.0.1:1/m"});
  ASSERT_FALSE(result);
  auto r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].level, kError);
  EXPECT_EQ(r[0].message, "failed to check for updates: " + result.error());
}

// The first body is valid JSON that lacks url and signature. That failure lets the walk go on, and
// the later success replaces the earlier error.
TEST_F(ReleaseCheck, LaterEndpointAfterAnUnreadableOneForgetsTheError) {
  server.respond("/bad", {.body = R"({"version": "2026.46"})"});
  server.respond("/good", {.body = kManifest});
  auto result = check({server.url("/bad"), server.url("/good")});
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->version, "2026.46.0");
}

// Both failures are logged in order, but the result keeps the transport error rather than the
// generic status message.
TEST_F(ReleaseCheck, ErrorStatusAfterATransportFailureKeepsTheFailure) {
  server.respond("/gone", {.status = 404});
  auto result = check({"https://127.0.0.1:1/m", server.url("/gone")});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error(), "Could not fetch a valid release JSON from the remote");
  auto r = records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].message, "failed to check for updates: " + result.error());
  EXPECT_EQ(r[1].message, "update endpoint did not respond with a successful status code");
}

// Version 1.0.0 is older than the current 2026.45.0, yet the platform error is returned, so the
// platform is resolved before the versions decide.
TEST_F(ReleaseCheck, NoFittingPlatformFails) {
  server.respond(
      "/m",
      {.body =
           R"({"version": "1.0.0", "platforms": {"darwin-aarch64": {"url": "https://x/a", "signature": "S"}}})"});
  auto result = check({server.url("/m")});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "None of the fallback platforms `[\"linux-x86_64-app\", \"linux-x86_64\"]` were found "
            "in the response `platforms` object");
}

// {{target}}, {{arch}} and {{current_version}} are filled from the settings' target and current
// version. A 204 reply is enough to see the path the server received.
TEST_F(ReleaseCheck, EndpointVariablesReachTheServer) {
  server.respond("/linux/x86_64/2026.45.0.json", {.status = 204});
  auto result = check({server.url("/{{target}}/{{arch}}/{{current_version}}.json")});
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/linux/x86_64/2026.45.0.json");
}

// A release host that drips the manifest, or falls silent after the head, fails the check at
// its deadline; the pool is free again for the next check.
struct SlowHost {
  const char* name;
  friend void PrintTo(const SlowHost& c, std::ostream* os) { *os << c.name; }
  // Pause the test server waits between bytes of the body.
  std::chrono::milliseconds byte_pause;
};

class ReleaseCheckDeadline : public ReleaseCheck, public testing::WithParamInterface<SlowHost> {};

// The 1500ms deadline covers the whole check, not one request. The follow-up check with the
// default deadline succeeding shows the slow transfer no longer holds the pool.
TEST_P(ReleaseCheckDeadline, FailsTheCheckAndFreesThePool) {
  using namespace std::chrono_literals;
  // The manifest's 130 bytes would take 13 s at the slowest drip.
  server.respond("/slow", {.body = kManifest, .byte_pause = GetParam().byte_pause});
  server.respond("/m", {.body = kManifest});
  const std::vector<std::string> both{server.url("/slow"), server.url("/m")};

  auto result = check(both, 1500ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the update check did not finish within 1500ms");
  // The second endpoint was never asked: the check had no time left for it.
  EXPECT_EQ(server.requests().size(), 1u);

  auto next = check({server.url("/m")});
  ASSERT_TRUE(next) << next.error();
  ASSERT_TRUE(*next);
  EXPECT_EQ((*next)->version, "2026.46.0");
}

// One hour per byte makes the host send its head and then nothing. The name generator turns each
// case into a readable test name.
INSTANTIATE_TEST_SUITE_P(Hosts, ReleaseCheckDeadline,
                         testing::Values(SlowHost{"OneByteATenthOfASecond",
                                                  std::chrono::milliseconds(100)},
                                         SlowHost{"SilentAfterTheHead", std::chrono::hours(1)}),
                         [](const auto& p) { return std::string(p.param.name); });

// A manifest that announces a newer version in 200,000 levels of arrays ends the check with a
// message; nothing of it is built, copied or shown in the debug log.
TEST_F(ReleaseCheck, DeeplyNestedManifestFailsTheCheck) {
  // 200,000 opening brackets then 200,000 closing ones. The error names a 64-level limit, and no
  // record at all is written, not even the debug dump of the response, so the depth is refused
  // before anything is logged.
  const std::string body = R"({"version": "2026.46.0", "url": "https://r.example/a", )"
                           R"("signature": "S", "extra": )" +
                           std::string(200000, '[') + std::string(200000, ']') + "}";
  server.respond("/m", {.body = body});
  auto result = check({server.url("/m")});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "error decoding response body: the document nests deeper than 64 levels");
  EXPECT_TRUE(records().empty());
}

// Twenty thousand other platform keys precede the wanted one. The lookup still finds
// "linux-x86_64" at the end, and raw_manifest keeps the whole body byte for byte.
TEST_F(ReleaseCheck, ManyPlatformsAreRead) {
  std::string body = R"({"version": "2026.46.0", "platforms": {)";
  for (int i = 0; i < 20000; ++i)
    body += "\"p" + std::to_string(i) +
            R"(-x86_64": {"url": "https://r.example/p", "signature": "s"}, )";
  body += R"("linux-x86_64": {"url": "https://r.example/a.tar.gz", "signature": "SIG"}}})";
  server.respond("/m", {.body = body});
  auto result = check({server.url("/m")});
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->signature, "SIG");
  EXPECT_EQ((*result)->raw_manifest, body);
}

// Discards the job's result so the coroutine can be handed to runtime.spawn.
boost::asio::awaitable<void> run_job(TransferPool& pool, std::function<Result<int>()> job) {
  (void)co_await pool.run<int>(std::move(job));
}

// Stopping the pool (the app quits) reaches the jobs that are not transfers: a job that waits
// for the request lets stop() return, where it would otherwise wait for ever.
TEST(TransferPoolStop, LongJobsSeeTheStopRequest) {
  test::HttpsServer server;
  CurlHttpClient client{CurlOptions{.extra_ca_file = server.ca_file()}};
  Runtime runtime{1};
  TransferPool pool{client};
  std::promise<void> started;
  // The wait's predicate is always false, so only a stop request on the pool's token can wake it.
  std::function<Result<int>()> job = [&started, stop = pool.stop_token()]() -> Result<int> {
    started.set_value();
    std::mutex m;
    std::condition_variable_any wake;
    std::unique_lock lock(m);
    wake.wait(lock, stop, [] { return false; });
    return fail(std::string(kCheckStoppedMessage));
  };
  runtime.spawn(run_job(pool, std::move(job)), "long job");
  // Waiting here ensures stop() is called while the job is already blocked inside the pool.
  started.get_future().wait();
  pool.stop();
  EXPECT_TRUE(pool.stop_token().stop_requested());
}

// The pool's threads come with the jobs and leave once idle, so a check every few hours leaves
// none behind; a job that comes later starts them again, and two jobs run side by side.
TEST(TransferPoolThreads, LeaveOnceIdleAndComeBackForTheNextJobs) {
  test::HttpsServer server;
  CurlHttpClient client{CurlOptions{.extra_ca_file = server.ca_file()}};
  Runtime runtime{2};
  // Built with 2 and 20ms: the test needs two jobs to run at once and expects threads to be gone
  // soon after they go idle.
  TransferPool pool{client, 2, std::chrono::milliseconds(20)};
  EXPECT_EQ(pool.threads(), 0u);
  auto all_left = [&] {
    // Polls every 5ms for up to 30 seconds, so a slow machine does not fail the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pool.threads() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pool.threads() == 0;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Each job waits for the other to start: they only finish when both run at once.
    std::latch both(2);
    auto job = [&both]() -> Result<int> {
      both.count_down();
      both.wait();
      return 7;
    };
    auto first =
        boost::asio::co_spawn(runtime.context(), pool.run<int>(job), boost::asio::use_future);
    auto second =
        boost::asio::co_spawn(runtime.context(), pool.run<int>(job), boost::asio::use_future);
    EXPECT_EQ(first.get(), Result<int>(7));
    EXPECT_EQ(second.get(), Result<int>(7));
    EXPECT_TRUE(all_left());
  }
  pool.stop();
  // After stop() the pool refuses new jobs with kTransferPoolStopped instead of running them.
  auto after = runtime.block_on(pool.run<int>([]() -> Result<int> { return 1; }));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), kTransferPoolStopped);
}

TEST(ReleaseCheckLevels, InfoLevelWritesNoDebugRecords) {
  test::HttpsServer server;
  server.respond("/m", {.body = kManifest});
  CurlHttpClient client{CurlOptions{.extra_ca_file = server.ca_file()}};
  Runtime runtime{1};
  TransferPool pool{client};
  test::RecordingLog log{log::Level::Info};
  // Aggregate order: endpoints, target, current version, public key, user agent.
  CheckSettings s{
      {*read_endpoint(server.url("/m"))}, {"linux", "x86_64", "app"}, "2026.45.0", "K", "ua"};
  auto result = runtime.block_on(check_endpoints(pool, s));
  ASSERT_TRUE(result) << result.error();
  // Every record of a successful check is at Debug, so an Info log receives none.
  EXPECT_TRUE(log.records().empty());
}

}  // namespace
}  // namespace vellomire::updates
