// The HTTPS client against a real local server whose certificate comes from a test CA.
#include "core/updates/transport/curl_http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/https_server.hpp"

namespace vellomire::updates {
namespace {

// Exercises CurlHttpClient against a local HTTPS server whose certificate comes from a test CA,
// which reaches the client through CurlOptions::extra_ca_file. Each test registers responses or
// redirects on the server, runs one GET through `get`, and checks the returned head, the gathered
// body and the requests the server recorded. The helper's sink appends every chunk and counts the
// calls. Received starts its head as a failure, so a check made before any transfer still sees an
// error rather than an empty success.
struct Received {
  Result<HttpResponseHead> head = fail("not run");
  std::string body;
  int chunks = 0;
};

// The request's fourth field, the deadline used by the deadline tests, is left at its default
// here.
Received get(HttpClient& client, const std::string& url, bool allow_plain_http = false,
             std::vector<HttpHeader> headers = {}) {
  Received r;
  HttpSink sink;
  // Captures `r` by reference, which is safe because the transfer finishes before `get` returns;
  // returning an empty Result lets the transfer go on.
  sink.on_chunk = [&](std::string_view chunk) -> Result<> {
    r.body.append(chunk);
    ++r.chunks;
    return {};
  };
  r.head = client.get(HttpRequest{url, std::move(headers), allow_plain_http}, sink);
  return r;
}

class CurlClient : public testing::Test {
 protected:
  test::HttpsServer server;
  // Members initialise in declaration order, so `server` exists and its CA file can be read before
  // the client is built.
  CurlHttpClient client{CurlOptions{.extra_ca_file = server.ca_file()}};
};

struct StatusCase {
  int status;
  std::string reason;
  std::string body;
  // Prints only the status, so a failing case is named by its status code.
  friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.status; }
};

class CurlStatuses : public CurlClient, public testing::WithParamInterface<StatusCase> {};

TEST_P(CurlStatuses, HeadAndBody) {
  server.respond("/x", {.status = GetParam().status, .body = GetParam().body});
  auto r = get(client, server.url("/x"));
  ASSERT_TRUE(r.head) << r.head.error();
  EXPECT_EQ(r.head->status, GetParam().status);
  EXPECT_EQ(r.head->reason, GetParam().reason);
  EXPECT_EQ(r.body, GetParam().body);
}

// Covers success, an empty 204 body, client and server errors, and 599, for which the expected
// reason is empty.
INSTANTIATE_TEST_SUITE_P(Statuses, CurlStatuses,
                         testing::Values(StatusCase{200, "OK", "{\"version\": \"1.0.0\"}"},
                                         StatusCase{204, "No Content", ""},
                                         StatusCase{404, "Not Found", "not here"},
                                         StatusCase{500, "Internal Server Error", "oops"},
                                         StatusCase{599, "", "odd"}));

TEST_F(CurlClient, SendsTheGivenHeaders) {
  server.respond("/x", {.body = "ok"});
  auto r = get(client, server.url("/x"), false,
               {{"Accept", "application/json"}, {"User-Agent", "vellomire-updater/2026.45.0"}});
  ASSERT_TRUE(r.head) << r.head.error();
  // The server keys received header names in lower case, so the lookups below use "accept" and
  // "user-agent".
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  // `tls` shows the request arrived over TLS, not plain HTTP.
  EXPECT_TRUE(seen[0].tls);
  EXPECT_EQ(seen[0].headers["accept"], "application/json");
  EXPECT_EQ(seen[0].headers["user-agent"], "vellomire-updater/2026.45.0");
}

// A body with a fixed length reports content_length 100000; a chunked body has no announced
// length, so it is nullopt, yet the body still arrives whole.
TEST_F(CurlClient, ContentLengthWhenAnnounced) {
  server.respond("/fixed", {.body = std::string(100000, 'a')});
  server.respond("/chunked", {.body = std::string(100000, 'b'), .chunked = true});
  auto fixed = get(client, server.url("/fixed"));
  ASSERT_TRUE(fixed.head) << fixed.head.error();
  EXPECT_EQ(fixed.head->content_length, 100000u);
  auto chunked = get(client, server.url("/chunked"));
  ASSERT_TRUE(chunked.head) << chunked.head.error();
  EXPECT_EQ(chunked.head->content_length, std::nullopt);
  EXPECT_EQ(chunked.body, std::string(100000, 'b'));
}

TEST(CurlRedirects, FollowsRedirectsToAnotherHttpsUrl) {
  test::TestCa ca;
  // Both servers are signed by one CA, so the single extra CA file below trusts each hop.
  test::HttpsServer first(ca, {}), second(ca, {});
  second.respond("/final", {.body = "arrived"});
  // The chain runs /hop1 to /hop2 by 301 on `first`, then to /final on `second` by 307: two
  // requests on the first server and one on the second.
  first.redirect("/hop1", first.url("/hop2"), 301);
  first.redirect("/hop2", second.url("/final"), 307);
  CurlHttpClient client{CurlOptions{.extra_ca_file = ca.ca_file()}};
  auto r = get(client, first.url("/hop1"));
  ASSERT_TRUE(r.head) << r.head.error();
  EXPECT_EQ(r.head->status, 200);
  EXPECT_EQ(r.body, "arrived");  // nothing of the redirect bodies
  EXPECT_EQ(first.requests().size(), 2u);
  EXPECT_EQ(second.requests().size(), 1u);
}

TEST_F(CurlClient, FollowsTenRedirectsButNotEleven) {
  server.respond("/0", {.body = "end"});
  // Path /i redirects to /(i-1), so /10 reaches /0 after ten hops and /11 needs eleven, one more
  // than the client follows.
  for (int i = 1; i <= 11; ++i)
    server.redirect("/" + std::to_string(i), server.url("/" + std::to_string(i - 1)));
  auto ten = get(client, server.url("/10"));
  ASSERT_TRUE(ten.head) << ten.head.error();
  EXPECT_EQ(ten.body, "end");
  auto eleven = get(client, server.url("/11"));
  ASSERT_FALSE(eleven.head);
  // The failure message must mention redirects.
  EXPECT_NE(eleven.head.error().find("redirect"), std::string::npos) << eleven.head.error();
}

TEST_F(CurlClient, RefusesRedirectToPlainHttp) {
  server.respond("/plain", {.body = "should not be fetched"});
  server.redirect("/x", server.plain_url("/plain"));
  // Even a request that allows plain HTTP must not follow a redirect from HTTPS to HTTP, so both
  // flag values have to fail.
  for (bool allow_plain_http : {false, true}) {
    auto r = get(client, server.url("/x"), allow_plain_http);
    // Reaching the stream means a head arrived; its status is printed to show what was fetched.
    ASSERT_FALSE(r.head) << r.head->status;
    EXPECT_NE(r.head.error().find("http"), std::string::npos) << r.head.error();
  }
  // Every recorded request came over TLS, so /plain was never fetched over HTTP.
  for (const auto& seen : server.requests()) EXPECT_TRUE(seen.tls) << seen.path;
}

TEST_F(CurlClient, PlainHttpOnlyWhereTheRequestAllowsIt) {
  server.respond("/a", {.body = "archive"});
  // A plain http URL is refused when allow_plain_http is false and fetched when it is true.
  auto refused = get(client, server.plain_url("/a"));
  EXPECT_FALSE(refused.head);
  auto allowed = get(client, server.plain_url("/a"), true);
  ASSERT_TRUE(allowed.head) << allowed.head.error();
  EXPECT_EQ(allowed.body, "archive");
  // A file: URL stays refused even with plain HTTP allowed, so the flag widens only to http.
  auto other_scheme = get(client, "file:///etc/hostname", true);
  EXPECT_FALSE(other_scheme.head);
}

TEST_F(CurlClient, RefusesACertificateForAnotherHost) {
  test::TestCa ca;
  // The certificate names only other.invalid while the URL points at the local server. Its CA is
  // trusted, so only the host check can fail the transfer.
  test::HttpsServer elsewhere(ca, {.names = {"other.invalid"}});
  elsewhere.respond("/x", {.body = "x"});
  CurlHttpClient trusting{CurlOptions{.extra_ca_file = ca.ca_file()}};
  auto r = get(trusting, elsewhere.url("/x"));
  ASSERT_FALSE(r.head);
  EXPECT_NE(r.head.error().find("SSL"), std::string::npos) << r.head.error();
  // The failure comes before any body chunk is delivered.
  EXPECT_TRUE(r.body.empty());
}

TEST_F(CurlClient, RefusesAnUntrustedCertificate) {
  server.respond("/x", {.body = "x"});
  // Default options give no extra CA, so the test CA is unknown and the handshake fails.
  CurlHttpClient system_trust_only;
  auto r = get(system_trust_only, server.url("/x"));
  ASSERT_FALSE(r.head);
  EXPECT_NE(r.head.error().find("SSL"), std::string::npos) << r.head.error();
}

TEST(CurlTrust, ExtraCaWidensTheTrustStoreWithoutReplacingIt) {
  // The "system" store holds CA one; the extra file adds CA two; both servers pass.
  test::TestCa one, two;
  test::HttpsServer by_one(one, {}), by_two(two, {});
  by_one.respond("/x", {.body = "one"});
  by_two.respond("/x", {.body = "two"});
  CurlHttpClient client{
      CurlOptions{.extra_ca_file = two.ca_file(), .trust_store_override = one.ca_file()}};
  auto a = get(client, by_one.url("/x"));
  auto b = get(client, by_two.url("/x"));
  ASSERT_TRUE(a.head) << a.head.error();
  ASSERT_TRUE(b.head) << b.head.error();
  EXPECT_EQ(a.body + b.body, "onetwo");

  // Without the extra file, CA two's server fails; the extra file is what adds it.
  CurlHttpClient without_extra{CurlOptions{.trust_store_override = one.ca_file()}};
  EXPECT_FALSE(get(without_extra, by_two.url("/x")).head);
}

TEST(CurlTrust, UnreadableExtraCaFailsTheTransfer) {
  test::HttpsServer server;
  server.respond("/x", {.body = "x"});
  // A missing extra CA file fails the transfer, and the message names the path.
  CurlHttpClient client{CurlOptions{.extra_ca_file = "/nonexistent/ca.pem"}};
  auto r = get(client, server.url("/x"));
  ASSERT_FALSE(r.head);
  EXPECT_NE(r.head.error().find("/nonexistent/ca.pem"), std::string::npos) << r.head.error();
}

TEST_F(CurlClient, TransportFailureCarriesCurlsMessage) {
  // The loopback port 1 is expected to refuse connections; the error must mention "connect".
  auto r = get(client, "https://127.0.0.1:1/x");
  ASSERT_FALSE(r.head);
  EXPECT_NE(r.head.error().find("connect"), std::string::npos) << r.head.error();
}

TEST_F(CurlClient, HeadCanSkipTheBody) {
  server.respond("/x", {.status = 404, .body = std::string(1 << 20, 'x')});
  HttpSink sink;
  int chunks = 0;
  // Returning false for any status but 200 skips the body, yet the head is still returned as a
  // success: 404 with none of the 1 MiB body delivered.
  sink.on_head = [](const HttpResponseHead& head) { return head.status == 200; };
  sink.on_chunk = [&](std::string_view) -> Result<> {
    ++chunks;
    return {};
  };
  auto head = client.get(HttpRequest{server.url("/x"), {}, false}, sink);
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 404);
  EXPECT_EQ(chunks, 0);
}

TEST_F(CurlClient, SinkErrorEndsTheTransfer) {
  server.respond("/x", {.body = std::string(4 << 20, 'x')});
  HttpSink sink;
  int chunks = 0;
  sink.on_chunk = [&](std::string_view) -> Result<> {
    ++chunks;
    // The first chunk's error stops the 4 MiB transfer; the sink's own message comes back
    // unchanged, and on_chunk ran exactly once.
    return fail("disk full");
  };
  auto head = client.get(HttpRequest{server.url("/x"), {}, false}, sink);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(), "disk full");
  EXPECT_EQ(chunks, 1);
}

// A request's deadline ends the transfer whatever still arrives: a release host that drips its
// answer or falls silent after the head cannot hold a transfer past it.
struct DeadlineCase {
  const char* name;
  friend void PrintTo(const DeadlineCase& c, std::ostream* os) { *os << c.name; }
  // Pause the server makes between body bytes.
  std::chrono::milliseconds byte_pause;
  std::chrono::milliseconds time_given;  // from the request to the deadline
  // Whether the transfer is expected to succeed with the whole body.
  bool completes;
};

class CurlDeadlines : public CurlClient, public testing::WithParamInterface<DeadlineCase> {};

TEST_P(CurlDeadlines, EndTheTransfer) {
  using namespace std::chrono_literals;
  const std::string body(200, 'x');
  server.respond("/x", {.body = body, .byte_pause = GetParam().byte_pause});
  Received r;
  HttpSink sink;
  sink.on_chunk = [&](std::string_view chunk) -> Result<> {
    r.body.append(chunk);
    return {};
  };
  // The deadline is an absolute steady_clock time, now plus time_given, so a negative time_given
  // makes it already past.
  HttpRequest request{
      server.url("/x"), {}, false, std::chrono::steady_clock::now() + GetParam().time_given};
  r.head = client.get(request, sink);
  if (GetParam().completes) {
    ASSERT_TRUE(r.head) << r.head.error();
    EXPECT_EQ(r.body, body);
    return;
  }
  ASSERT_FALSE(r.head);
  // A deadline failure carries exactly kTransferDeadlineMessage, and part of the 200 bytes at most
  // has arrived.
  EXPECT_EQ(r.head.error(), kTransferDeadlineMessage);
  EXPECT_LT(r.body.size(), body.size());
  // A deadline already past sends nothing at all.
  if (GetParam().time_given <= 0ms) {
    EXPECT_TRUE(server.requests().empty());
  }
}

// The lambda names each case after its `name` field.
INSTANTIATE_TEST_SUITE_P(
    Deadlines, CurlDeadlines,
    testing::Values(
        // 200 bytes a tenth of a second apart would take 20 s.
        DeadlineCase{"TrickledBody", std::chrono::milliseconds(100), std::chrono::seconds(1),
                     false},
        // The first byte would come after an hour.
        DeadlineCase{"SilentAfterTheHead", std::chrono::hours(1), std::chrono::seconds(1), false},
        DeadlineCase{"AlreadyPast", std::chrono::milliseconds(0), std::chrono::milliseconds(-1),
                     false},
        DeadlineCase{"AmpleTime", std::chrono::milliseconds(0), std::chrono::seconds(60), true}),
    [](const auto& p) { return std::string(p.param.name); });

// A server that drips below the speed limit for the whole stall time loses the transfer, so it
// cannot hold the updater's thread; the limits here are the shipped ones, scaled down.
TEST_F(CurlClient, ATransferSlowerThanTheLimitForTheStallTimeIsAborted) {
  // The stall timeout is 1 s and the speed limit 1024 bytes a second. No deadline is set, so only
  // this speed rule can end the transfer.
  CurlHttpClient slow_to_give_up{CurlOptions{.extra_ca_file = server.ca_file(),
                                             .stall_timeout = std::chrono::seconds(1),
                                             .low_speed_limit = 1024}};
  // 10 bytes a second: all 200 would take 20 s.
  const std::string body(200, 'x');
  server.respond("/x", {.body = body, .byte_pause = std::chrono::milliseconds(100)});
  auto r = get(slow_to_give_up, server.url("/x"));
  ASSERT_FALSE(r.head);
  EXPECT_LT(r.body.size(), body.size());
}

TEST_F(CurlClient, AbortedClientRefusesTransfers) {
  server.respond("/x", {.body = "x"});
  // Aborting before any transfer makes the next get fail without contacting the server.
  client.abort_all();
  auto r = get(client, server.url("/x"));
  ASSERT_FALSE(r.head);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace vellomire::updates
