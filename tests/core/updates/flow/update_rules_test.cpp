// The pure rules of a check: platform keys, endpoint variables, whether a manifest offers an
// update and which entry it takes.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/updates/flow/release_check.hpp"
#include "core/updates/formats/platform_target.hpp"
#include "core/updates/formats/release_manifest.hpp"
#include "core/updates/transport/endpoint.hpp"
#include "support/recording_log.hpp"

namespace vellomire::updates {
namespace {

// kMac backs the endpoint tests and most decision cases. kLinux backs the cases where a Linux
// entry must be picked from a mixed or single-entry manifest.
const UpdateTarget kMac{"darwin", "aarch64", "app"};
const UpdateTarget kLinux{"linux", "x86_64", "app"};

// The os-arch-kind key comes first and the bare os-arch key second. key_list_text renders such a
// list bracketed, quoted and ", "-separated, the form the no-fitting-entry error quotes.
TEST(PlatformKeys, WithPackageKindFirst) {
  EXPECT_EQ(platform_keys(kMac),
            (std::vector<std::string>{"darwin-aarch64-app", "darwin-aarch64"}));
  EXPECT_EQ(platform_keys(kLinux), (std::vector<std::string>{"linux-x86_64-app", "linux-x86_64"}));
  EXPECT_EQ(key_list_text(platform_keys(kMac)), R"(["darwin-aarch64-app", "darwin-aarch64"])");
}

// Fields are aggregate-initialised in the order name, endpoint, version, expanded, since the
// friend function takes no slot. PrintTo shows only the name in gtest output.
struct EndpointCase {
  const char* name;
  friend void PrintTo(const EndpointCase& c, std::ostream* os) { *os << c.name; }
  std::string endpoint;
  std::string version;
  std::string expanded;
};

class EndpointVariables : public testing::TestWithParam<EndpointCase> {};

// Expansion runs on what read_endpoint accepted, so each template must pass validation first. kMac
// supplies "darwin", "aarch64" and "app".
TEST_P(EndpointVariables, Replaced) {
  auto read = read_endpoint(GetParam().endpoint);
  ASSERT_TRUE(read) << read.error();
  auto url = expand_endpoint(*read, kMac, GetParam().version);
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, GetParam().expanded);
}

// Both the plain {{name}} form and its %7B%7Bname%7D%7D form are replaced, repeated occurrences
// too. The version is percent-encoded on insertion: in "1.0.0-\xC3\xA9+b" the two high bytes
// become %C3%A9 and "+" becomes %2B. An unknown placeholder stays, with its braces
// percent-encoded.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, EndpointVariables,
    testing::Values(
        EndpointCase{"NoneUnchanged", "https://releases.example/channels/stable.json", "2026.45.0",
                     "https://releases.example/channels/stable.json"},
        EndpointCase{"AllPlain",
                     "https://r.example/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}",
                     "2026.45.0", "https://r.example/darwin/aarch64/app/2026.45.0"},
        EndpointCase{
            "PercentEncoded",
            "https://r.example/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D?v=%7B%7Bcurrent_version%7D%7D",
            "2026.45.0", "https://r.example/darwin-aarch64?v=2026.45.0"},
        EndpointCase{"EveryOccurrence", "https://r.example/{{arch}}/{{arch}}", "1.0.0",
                     "https://r.example/aarch64/aarch64"},
        EndpointCase{"VersionPlusAndNonAscii", "https://r.example/{{current_version}}",
                     "1.0.0-\xC3\xA9+b", "https://r.example/1.0.0-%C3%A9%2Bb"},
        EndpointCase{"UnknownPlaceholderStaysEncoded", "https://r.example/{{channel}}", "1.0.0",
                     "https://r.example/%7B%7Bchannel%7D%7D"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(EndpointVariables, PercentEncodedFormsGoFirst) {
  // A value holding a plain placeholder is caught by the plain pass that follows.
  UpdateTarget odd{"{{arch}}", "aarch64", "app"};
  // Trace: the encoded pass turns %7B%7Btarget%7D%7D into the value "{{arch}}", and the plain pass
  // then turns that into "aarch64". In the other order the braces would survive.
  auto url = expand_endpoint("https://r.example/%7B%7Btarget%7D%7D", odd, "1.0.0");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, "https://r.example/aarch64");
}

struct RefusedEndpoint {
  const char* name;
  friend void PrintTo(const RefusedEndpoint& c, std::ostream* os) { *os << c.name; }
  std::string endpoint;
  std::string message;
};

class EndpointRefused : public testing::TestWithParam<RefusedEndpoint> {};

// Only the start of the message is compared, since the URL refusal appends parser detail after
// "invalid endpoint URL: ".
TEST_P(EndpointRefused, WithMessage) {
  auto read = read_endpoint(GetParam().endpoint);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with(GetParam().message)) << read.error();
}

// http and file get the same secure-protocol message; text without a scheme and the empty string
// fail as unparsable URLs.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, EndpointRefused,
    testing::Values(
        RefusedEndpoint{"PlainHttp", "http://r.example/channels/stable.json",
                        "The configured updater endpoint must use a secure protocol like `https`."},
        RefusedEndpoint{"File", "file:///etc/passwd",
                        "The configured updater endpoint must use a secure protocol like `https`."},
        RefusedEndpoint{"NotAUrl", "releases.example/stable.json", "invalid endpoint URL: "},
        RefusedEndpoint{"Empty", "", "invalid endpoint URL: "}),
    [](const auto& p) { return std::string(p.param.name); });

// --- Whether a manifest offers an update, and which entry ---

CheckSettings settings_for(const UpdateTarget& target, std::string current = "2026.45.0") {
  // pubkey gets a recognisable value so the descriptor test can see the settings carried along.
  CheckSettings s;
  s.target = target;
  s.current_version = std::move(current);
  s.pubkey = "PUBKEY";
  return s;
}

// Runs the steps a check takes on a body: parse the JSON, read the manifest, then decide. A
// failure in either of the first two is passed up unchanged. An empty result means no update, and
// the raw body goes to decide_update so the descriptor can keep it.
Result<std::optional<UpdateDescriptor>> decide(std::string_view body, const CheckSettings& s) {
  auto response = parse_response_json(body);
  if (!response) return fail(response.error());
  auto manifest = read_release_manifest(*response);
  if (!manifest) return fail(manifest.error());
  return decide_update(*manifest, body, s);
}

// `platforms` is the inside of the platforms object, for example entry(a) + "," + entry(b).
std::string manifest(const std::string& version, const std::string& platforms) {
  return R"({"version": ")" + version +
         R"(", "notes": "n", "pub_date": "2026-11-12T08:30:00Z", "platforms": {)" + platforms +
         "}}";
}

// The signature "SIG-" + key shows which key the decision picked.
std::string entry(const std::string& key, const std::string& url = "https://r.example/a.tar.gz") {
  return "\"" + key + R"(": {"url": ")" + url + R"(", "signature": "SIG-)" + key + "\"}";
}

// An empty update_version means no update is expected, and chosen_signature is then not read.
struct Decision {
  const char* name;
  friend void PrintTo(const Decision& c, std::ostream* os) { *os << c.name; }
  std::string body;
  std::string current;
  UpdateTarget target;
  std::optional<std::string> update_version;  // none: no update
  std::string chosen_signature = "";
};

class UpdateDecision : public testing::TestWithParam<Decision> {};

TEST_P(UpdateDecision, VersionAndEntry) {
  const auto& p = GetParam();
  auto result = decide(p.body, settings_for(p.target, p.current));
  ASSERT_TRUE(result) << result.error();
  if (!p.update_version) {
    // The streamed version is evaluated only when the expectation fails, that is when a descriptor
    // exists, so it names the unexpected offer.
    EXPECT_FALSE(*result) << (*result)->version;
    return;
  }
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->version, *p.update_version);
  EXPECT_EQ((*result)->signature, p.chosen_signature);
}

// A leading "v" is dropped from the offered version, and an equal or older one offers nothing. The
// "-app" key beats the bare key though listed second. 2026.46.0-beta.1 ranks above 2026.45.0 but
// below 2026.46.0, and "+2" beats "+1". The top-level url and signature form serves any target.
INSTANTIATE_TEST_SUITE_P(
    Decisions, UpdateDecision,
    testing::Values(
        Decision{"NewerWithLeadingV", manifest("v2026.46.0", entry("darwin-aarch64")), "2026.45.0",
                 kMac, "2026.46.0", "SIG-darwin-aarch64"},
        Decision{"Equal", manifest("2026.45.0", entry("darwin-aarch64")), "2026.45.0", kMac,
                 std::nullopt},
        Decision{"Older", manifest("2026.44.9", entry("darwin-aarch64")), "2026.45.0", kMac,
                 std::nullopt},
        Decision{"AppKeyWins",
                 manifest("2026.46.0", entry("darwin-aarch64") + "," + entry("darwin-aarch64-app")),
                 "2026.45.0", kMac, "2026.46.0", "SIG-darwin-aarch64-app"},
        Decision{"PreReleaseAboveOlderRelease",
                 manifest("2026.46.0-beta.1", entry("darwin-aarch64")), "2026.45.0", kMac,
                 "2026.46.0-beta.1", "SIG-darwin-aarch64"},
        Decision{"PreReleaseBelowItsRelease", manifest("2026.46.0-beta.1", entry("darwin-aarch64")),
                 "2026.46.0", kMac, std::nullopt},
        Decision{"BuildMetadataComparedLast", manifest("2026.45.0+2", entry("darwin-aarch64")),
                 "2026.45.0+1", kMac, "2026.45.0+2", "SIG-darwin-aarch64"},
        Decision{"LinuxTarget",
                 manifest("2026.46.0", entry("darwin-aarch64") + "," + entry("linux-x86_64")),
                 "2026.45.0", kLinux, "2026.46.0", "SIG-linux-x86_64"},
        Decision{
            "SinglePlatformForm",
            R"({"version": "2026.46.0", "url": "https://r.example/a.tar.gz", "signature": "ONE"})",
            "2026.45.0", kLinux, "2026.46.0", "ONE"}),
    [](const auto& p) { return std::string(p.param.name); });

// A missing entry fails for newer, equal and older versions alike, so it is reported even where no
// update would be offered.
TEST(UpdateDecision, NoFittingEntryFailsWhateverTheVersion) {
  for (const char* version : {"2026.46.0", "2026.45.0", "1.0.0"}) {
    auto result = decide(manifest(version, entry("linux-x86_64")), settings_for(kMac));
    ASSERT_FALSE(result) << version;
    EXPECT_EQ(result.error(),
              "None of the fallback platforms `[\"darwin-aarch64-app\", \"darwin-aarch64\"]` were "
              "found in the response `platforms` object");
  }
}

// The descriptor joins manifest fields, the chosen entry's url and signature, the whole body, and
// the settings, current_version included.
TEST(UpdateDecision, DescriptorCarriesManifestAndSettings) {
  std::string body = manifest("v2026.46.0", entry("darwin-aarch64", "https://r.example/x.tar.gz"));
  auto result = decide(body, settings_for(kMac));
  ASSERT_TRUE(result && *result);
  const auto& d = **result;
  EXPECT_EQ(d.version, "2026.46.0");
  EXPECT_EQ(d.current_version, "2026.45.0");
  EXPECT_EQ(d.notes, "n");
  EXPECT_EQ(d.pub_date, "2026-11-12T08:30:00Z");
  EXPECT_EQ(d.url, "https://r.example/x.tar.gz");
  EXPECT_EQ(d.signature, "SIG-darwin-aarch64");
  EXPECT_EQ(d.raw_manifest, body);
  EXPECT_EQ(d.settings.pubkey, "PUBKEY");
}

// The app key is absent and the bare key present, so both searches are logged, in key order, under
// the updater target.
TEST(UpdateDecision, LogsEachKeySearchedAtDebug) {
  test::RecordingLog log(log::Level::Debug);
  auto result = decide(manifest("2026.46.0", entry("darwin-aarch64")), settings_for(kMac));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(log.records(kSelfUpdaterTarget),
            (std::vector<test::LogRecord>{
                {log::Level::Debug, "vellomire_updater",
                 "Searching for updater target 'darwin-aarch64-app' in release data"},
                {log::Level::Debug, "vellomire_updater",
                 "Searching for updater target 'darwin-aarch64' in release data"}}));
}

// At Info nothing is recorded: records() with no target covers every target.
TEST(UpdateDecision, DebugRecordsNeedTheDebugLevel) {
  test::RecordingLog log(log::Level::Info);
  ASSERT_TRUE(decide(manifest("2026.46.0", entry("darwin-aarch64")), settings_for(kMac)));
  EXPECT_TRUE(log.records().empty());
}

// The descriptor carries the share the chosen entry rolls out to: its own, else the top level's,
// else every installation.
TEST(UpdateDecision, CarriesTheRolloutOfTheChosenEntry) {
  const std::string own =
      R"({"version": "2026.46.0", "rollout": 0.5, "platforms": {"linux-x86_64": {"url":
          "https://r.example/a", "signature": "S", "rollout": 0.02}}})";
  const std::string top =
      R"({"version": "2026.46.0", "rollout": 0.5, "url": "https://r.example/a", "signature": "S"})";
  const std::string none = manifest("2026.46.0", entry("linux-x86_64"));
  // own: the entry's 0.02 overrides the top level's 0.5. top: the single-platform form takes 0.5.
  // none: with no share set, the result is 1.0.
  for (const auto& [body, share] :
       {std::pair{own, 0.02}, std::pair{top, 0.5}, std::pair{none, 1.0}}) {
    auto result = decide(body, settings_for(kLinux));
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(*result);
    EXPECT_EQ((*result)->rollout, share) << body;
  }
}

}  // namespace
}  // namespace vellomire::updates
