// A build that requires signed release manifests, over real HTTPS with real minisign signatures:
// the signature beside the manifest must be by one of the build's keys, for the manifest's
// channel, and not expired; an unsigned manifest is refused only when signatures are required.
#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "core/updates/flow/release_check.hpp"
#include "core/updates/formats/manifest_signature.hpp"
#include "core/updates/minisign_fixture.hpp"
#include "core/updates/transport/curl_http_client.hpp"
#include "core/updates/transport/endpoint.hpp"
#include "support/https_server.hpp"
#include "support/recording_log.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::updates {
namespace {

// The manifest body served on every channel; each signature here is made over exactly this text,
// or over it plus one trailing space in the tampered case, so the served and the signed bytes
// match unless a case says otherwise.
const std::string kSignedManifest =
    R"({"version": "2026.46.0", "platforms": {"linux-x86_64": {"url": "https://r.example/a.tar.gz", "signature": "SIG"}}})";
// An expiry far enough ahead that a signature carrying it never counts as expired while these
// tests run.
constexpr const char* kFarFuture = "2999-01-01T00:00:00Z";

class SignedManifest : public testing::Test {
 protected:
  // The signature file's text for `body`, made by `signer` with `comment` as trusted comment.
  std::string signature_of(const std::string& body, const test::MinisignSigner& by,
                           const std::string& comment) {
    // Each body goes to a fresh file, numbered by the pre-incremented signed_count (manifest-1,
    // manifest-2, ...), so signing inside a loop never overwrites an earlier body.
    const auto file = keys / ("manifest-" + std::to_string(++signed_count));
    test::write_file(file, body);
    // The signer hands back base64; decoding it gives the signature file text the server serves.
    return test::from_base64(by.sign(file, false, comment));
  }
  void publish(const std::string& channel, const std::string& signature_text) {
    // The manifest goes at /channels/<channel>.json and its signature beside it with the .minisig
    // suffix; empty signature text publishes the manifest alone, which is how the unsigned case
    // gets its 404.
    server.respond("/channels/" + channel + ".json", {.body = kSignedManifest});
    if (!signature_text.empty())
      server.respond("/channels/" + channel + ".json.minisig", {.body = signature_text});
  }
  // Runs one check against this server's channel URL; `pubkeys` defaults to the first signer's
  // key, and several keys are joined with ';' as the rotation test does.
  Result<std::optional<UpdateDescriptor>> check(const std::string& channel, bool required,
                                                std::string pubkeys = "") {
    CheckSettings s;
    auto endpoint = read_endpoint(server.url("/channels/" + channel + ".json"));
    // EXPECT rather than ASSERT because this function returns a value; a failed read still pushes
    // an empty endpoint, so the check runs and fails.
    EXPECT_TRUE(endpoint) << endpoint.error();
    s.endpoints.push_back(endpoint.value_or(""));
    s.target = {"linux", "x86_64", "app"};
    // Below the manifest's 2026.46.0, so a manifest that passes verification yields an update
    // descriptor.
    s.current_version = "2026.45.0";
    s.pubkey = pubkeys.empty() ? first.public_key_base64() : pubkeys;
    s.user_agent = "vellomire-updater/2026.45.0";
    s.require_signed_manifest = required;
    return runtime.block_on(check_endpoints(pool, std::move(s)));
  }

  // Declaration order is initialisation order: the signers need keys.path(), the client needs
  // server.ca_file(), and the pool needs the client, so these members must stay in this order.
  test::TempDir keys;
  test::MinisignSigner first{keys.path(), "first"};
  test::MinisignSigner second{keys.path(), "second"};
  int signed_count = 0;
  test::HttpsServer server;
  // The client also trusts the test server's own CA file, so real certificate checks pass over
  // HTTPS.
  CurlHttpClient client{CurlOptions{.extra_ca_file = server.ca_file()}};
  Runtime runtime{1};
  TransferPool pool{client};
  test::RecordingLog log;
};

TEST_F(SignedManifest, ASignatureForItsChannelBeforeItsExpiryIsTaken) {
  publish("stable", signature_of(kSignedManifest, first,
                                 std::string("channel:stable\texpires:") + kFarFuture));
  auto result = check("stable", true);
  ASSERT_TRUE(result) << result.error();
  // The check succeeded and also found an update, since the optional holds a descriptor.
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->version, "2026.46.0");
  const auto seen = server.requests();
  // Two requests, the manifest first and its signature second.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/channels/stable.json.minisig");
}

struct Refusal {
  const char* name;
  std::string channel;  // asked for
  std::string comment;  // signed
  bool by_second = false;
  bool tampered = false;  // the manifest served differs from the one signed
  std::string message;    // its start
};

TEST_F(SignedManifest, RefusedWhenExpiredForAnotherChannelOrNotTheBuildsKey) {
  const std::vector<Refusal> cases{
      {"expired", "stable", "channel:stable\texpires:2020-01-01T00:00:00Z", false, false,
       "the release manifest expired on 2020-01-01T00:00:00Z"},
      {"another channel", "stable", std::string("channel:canary\texpires:") + kFarFuture, false,
       false, R"(the release manifest is signed for the channel "canary", not "stable")"},
      {"another key", "stable", std::string("channel:stable\texpires:") + kFarFuture, true, false,
       "the release manifest's signature does not hold: The signature was created with a "
       "different key than the one provided"},
      {"tampered", "stable", std::string("channel:stable\texpires:") + kFarFuture, false, true,
       "the release manifest's signature does not hold: The signature verification failed"},
      {"no expiry", "stable", "channel:stable", false, false,
       "the release manifest's signature names no expiry"},
      {"no channel", "stable", std::string("expires:") + kFarFuture, false, false,
       "the release manifest's signature names no channel"},
  };
  // Every case republishes the same channel, so each iteration's responses replace the previous
  // ones.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tampered case signs the body plus a space while the server still serves kSignedManifest,
    // so verification fails.
    const std::string signed_body = c.tampered ? kSignedManifest + " " : kSignedManifest;
    publish(c.channel, signature_of(signed_body, c.by_second ? second : first, c.comment));
    auto result = check(c.channel, true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
  }
}

TEST_F(SignedManifest, UnsignedIsRefusedOnlyWhenSignaturesAreRequired) {
  // Only the manifest is published.
  publish("stable", "");
  auto required = check("stable", true);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error(),
            "the release manifest is not signed: its signature answered with status 404 Not Found");
  // Same server state: without the requirement the unsigned manifest is taken and still yields an
  // update.
  auto plain = check("stable", false);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_TRUE(*plain);
}

// Key rotation: a build that trusts two keys takes a manifest signed by either.
TEST_F(SignedManifest, AnyKeyOfTheBuildsListIsTrusted) {
  const std::string both = first.public_key_base64() + ";" + second.public_key_base64();
  // Each pass republishes canary signed by one of the two signers; the same two-key list must
  // accept both.
  for (const auto* signer : {&first, &second}) {
    publish("canary", signature_of(kSignedManifest, *signer,
                                   std::string("channel:canary\texpires:") + kFarFuture));
    auto result = check("canary", true, both);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(*result);
  }
}

TEST(ManifestSignature, ChannelOfTheUrlAndExpiryTimes) {
  // The channel is the file name under /channels/, whatever the port or query.
  EXPECT_EQ(manifest_channel_of("https://h/channels/stable.json"), "stable");
  EXPECT_EQ(manifest_channel_of("https://h:8443/channels/canary.json?x=1"), "canary");
  // One day after the epoch, 86400 seconds.
  const auto epoch_day = std::chrono::sys_seconds(std::chrono::hours(24));
  EXPECT_EQ(parse_rfc3339("1970-01-02T00:00:00Z"), epoch_day);
  // 02:30:00.5 at +02:30 is 00:00:00.5 UTC on the second day; equality with a whole-second value
  // shows the half second is dropped.
  EXPECT_EQ(parse_rfc3339("1970-01-02T02:30:00.5+02:30"), epoch_day);
  // 21:00 at -03:00 is 24:00 UTC on the first day, which is midnight of the second.
  EXPECT_EQ(parse_rfc3339("1970-01-01T21:00:00-03:00"), epoch_day);
  // Text that is not an RFC 3339 time gives no value.
  EXPECT_EQ(parse_rfc3339("in thirty days"), std::nullopt);
}

}  // namespace
}  // namespace vellomire::updates
