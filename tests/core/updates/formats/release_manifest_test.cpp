/*
 * Tests read_release_manifest, which turns an update response body into a version, optional notes,
 * pub_date and rollout share, and keyed platform entries, and the parse_response_json step beneath
 * it. Helpers build bodies with one entry, deep nesting or tens of thousands of platforms. Table
 * cases then check which bodies read and which fail, each with its exact message or message
 * prefix. Further tests cover the RFC 3339 check for pub_date, entry lookup by key, rollout
 * shares, a parse that a callback can stop, and the bounding of quoted input in messages.
 */
#include "core/updates/formats/release_manifest.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/updates/formats/rfc3339.hpp"

namespace vellomire::updates {
namespace {

// The entry most bodies use. Its fields are valid, so failures come from the fields around it.
constexpr const char* kEntry = R"({"url": "https://r.example/a.tar.gz", "signature": "c2ln"})";

// `before` holds top-level fields and must end with a comma, and `after` must start with one. For
// example, with_entry(R"("version": "1.0.0",)") gives {"version": "1.0.0","platforms":
// {"darwin-aarch64": {...}}}.
std::string with_entry(const std::string& before, const std::string& after = "") {
  return "{" + before + R"("platforms": {"darwin-aarch64": )" + kEntry + "}" + after + "}";
}

// `levels` arrays, one inside the other.
std::string nested_arrays(int levels) {
  // For example, nested_arrays(3) is "[[[]]]", three levels of empty arrays.
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

// A manifest whose field "a" holds `levels` objects, one inside the other.
std::string nested_objects(int levels) {
  // With levels 2 this builds {"version": "1.0.0", "a": {"a": {"a": 1}}}. The levels + 1 closing
  // braces end the inner objects and the manifest, so the body nests levels + 1 objects deep.
  std::string body = R"({"version": "1.0.0", "a": )";
  for (int i = 0; i < levels; ++i) body += R"({"a": )";
  return body + "1" + std::string(static_cast<std::size_t>(levels) + 1, '}');
}

// A manifest with `count` platform entries before `last`, which ends the "platforms" object.
std::string many_platforms(int count, const std::string& last = "") {
  // Generated keys are distinct (p0-x86_64, p1-x86_64, ...) and each is followed by ", ", so the
  // body holds count + 1 entries. A `last` that repeats a generated key makes a duplicate.
  std::string body = R"({"version": "2026.46.0", "platforms": {)";
  for (int i = 0; i < count; ++i)
    body += "\"p" + std::to_string(i) + R"(-x86_64": )" + kEntry + ", ";
  return body + (last.empty() ? std::string(R"("linux-x86_64": )") + kEntry : last) + "}}";
}

// version is compared in to_string form, after any leading "v"s are read away. notes and pub_date
// default to absent.
struct Readable {
  const char* name;
  friend void PrintTo(const Readable& c, std::ostream* os) { *os << c.name; }
  std::string body;
  std::string version;
  std::optional<std::string> notes = std::nullopt;
  std::optional<std::string> pub_date = std::nullopt;
};

class ManifestReads : public testing::TestWithParam<Readable> {};

TEST_P(ManifestReads, Fields) {
  auto manifest = read_release_manifest(std::string_view(GetParam().body));
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->version.to_string(), GetParam().version);
  EXPECT_EQ(manifest->notes, GetParam().notes);
  EXPECT_EQ(manifest->pub_date, GetParam().pub_date);
}

// A version may carry several leading "v"s and may come under "name" instead of "version". Null
// optionals read as absent, unknown keys are skipped whatever they hold, and a top-level url and
// signature are not checked once platforms is present. Depth counts the manifest object: 1 + 63
// arrays still reads.
INSTANTIATE_TEST_SUITE_P(
    Manifests, ManifestReads,
    testing::Values(
        Readable{"LeadingV", with_entry(R"("version": "v2026.46.0",)"), "2026.46.0"},
        Readable{"ManyLeadingVs", with_entry(R"("version": "vvv2026.46.0",)"), "2026.46.0"},
        Readable{"NameForVersion", with_entry(R"("name": "2026.46.0",)"), "2026.46.0"},
        Readable{"PreReleaseAndBuild", with_entry(R"("version": "2026.46.0-beta.1+7",)"),
                 "2026.46.0-beta.1+7"},
        Readable{
            "NotesAndDate",
            with_entry(
                R"("version": "1.0.0", "notes": "Fixes", "pub_date": "2026-11-12T08:30:00Z",)"),
            "1.0.0", "Fixes", "2026-11-12T08:30:00Z"},
        Readable{"NullOptionals",
                 with_entry(R"("version": "1.0.0", "notes": null, "pub_date": null,)"), "1.0.0"},
        Readable{"UnknownKeysIgnored",
                 with_entry(R"("version": "1.0.0", "extra": {"deep": [1, {"x": 2}]},)"), "1.0.0"},
        Readable{"TopLevelUrlIgnoredBesidePlatforms",
                 with_entry(R"("version": "1.0.0", "url": "not a url", "signature": 5,)"), "1.0.0"},
        // The same key in two different objects is no duplicate.
        Readable{
            "SameKeyInSiblingObjects",
            R"({"version": "1.0.0", "platforms": {"a-b": {"url": "https://x/1", "signature": "s"},
                     "c-d": {"url": "https://x/2", "signature": "s"}}})",
            "1.0.0"},
        Readable{
            "SinglePlatformForm",
            R"({"version": "1.0.0", "url": "https://r.example/a.tar.gz", "signature": "c2ln"})",
            "1.0.0"},
        // The manifest object and 63 arrays: as deep as a body may go.
        Readable{"NestedToTheBound",
                 with_entry(R"("version": "1.0.0", "extra": )" + nested_arrays(63) + ","), "1.0.0"},
        Readable{"ManyPlatforms", many_platforms(20000), "2026.46.0"}),
    [](const auto& p) { return std::string(p.param.name); });

struct Unreadable {
  const char* name;
  friend void PrintTo(const Unreadable& c, std::ostream* os) { *os << c.name; }
  std::string body;
  std::string message;  // the whole message, or its start when it ends in "..."
};

class ManifestRejects : public testing::TestWithParam<Unreadable> {};

TEST_P(ManifestRejects, WithMessage) {
  auto manifest = read_release_manifest(std::string_view(GetParam().body));
  ASSERT_FALSE(manifest) << GetParam().body;
  std::string expected = GetParam().message;
  // The dots are cut and the rest compared as a prefix. For example, "error decoding response
  // body: ..." accepts any parser detail after the colon.
  if (expected.ends_with("...")) {
    expected.resize(expected.size() - 3);
    EXPECT_TRUE(manifest.error().starts_with(expected)) << manifest.error();
  } else {
    EXPECT_EQ(manifest.error(), expected);
  }
}

// Duplicate keys are caught at any depth: inside an ignored field, after 20,000 other keys, and
// even in a top-level array, where the duplicate is reported ahead of "not a JSON object". The
// same key in separate objects is allowed. One object, 62 arrays and an inner object reach depth
// 64 and are still checked; 1 + 64 arrays fails. rollout must satisfy 0 < r ≤ 1, and text is
// refused. A version needs all three numeric parts, so "v2026.46" fails.
INSTANTIATE_TEST_SUITE_P(
    Manifests, ManifestRejects,
    testing::Values(
        Unreadable{"NotJson", "<html>", "error decoding response body: ..."},
        Unreadable{"Empty", "", "error decoding response body: ..."},
        Unreadable{"NotAnObject", R"(["1.0.0"])", "the update response is not a JSON object"},
        Unreadable{"NoVersion", with_entry(""), "missing field `version`"},
        Unreadable{"VersionAndName", with_entry(R"("version": "1.0.0", "name": "1.0.0",)"),
                   "duplicate field `version`"},
        Unreadable{"RolloutZero", with_entry(R"("version": "1.0.0", "rollout": 0,)"),
                   "the `rollout` field is not a number in (0, 1]"},
        Unreadable{"RolloutAboveOne", with_entry(R"("version": "1.0.0", "rollout": 1.5,)"),
                   "the `rollout` field is not a number in (0, 1]"},
        Unreadable{"RolloutText", with_entry(R"("version": "1.0.0", "rollout": "10%",)"),
                   "the `rollout` field is not a number in (0, 1]"},
        Unreadable{"EntryRolloutNegative",
                   R"({"version": "1.0.0", "platforms": {"a-b": {"url": "https://x/1",
                       "signature": "s", "rollout": -0.5}}})",
                   R"(the `rollout` field of platform "a-b" is not a number in (0, 1])"},
        Unreadable{"VersionNotString", with_entry(R"("version": 1,)"),
                   "the `version` field is not a string"},
        Unreadable{"VersionNotSemver", with_entry(R"("version": "v2026.46",)"),
                   R"(the `version` field is not a semantic version: "v2026.46")"},
        Unreadable{"OnlyVs", with_entry(R"("version": "vv",)"),
                   R"(the `version` field is not a semantic version: "vv")"},
        Unreadable{"NotesNotString", with_entry(R"("version": "1.0.0", "notes": 3,)"),
                   "the `notes` field is not a string"},
        Unreadable{
            "PubDateMonth13",
            with_entry(R"("version": "1.0.0", "pub_date": "2026-13-01T00:00:00Z",)"),
            R"(the `pub_date` field is not an RFC 3339 date and time: "2026-13-01T00:00:00Z")"},
        Unreadable{"PubDateWords", with_entry(R"("version": "1.0.0", "pub_date": "yesterday",)"),
                   "the `pub_date` field is not an RFC 3339 date and time: ..."},
        Unreadable{"PubDateNotString", with_entry(R"("version": "1.0.0", "pub_date": 1700000000,)"),
                   "the `pub_date` field is not a string"},
        Unreadable{"PlatformsNotObject", R"({"version": "1.0.0", "platforms": []})",
                   "the `platforms` field is not an object"},
        Unreadable{"EntryNotObject", R"({"version": "1.0.0", "platforms": {"linux-x86_64": "x"}})",
                   R"(the entry of platform "linux-x86_64" is not an object)"},
        Unreadable{"EntryWithoutSignature",
                   R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "https://x/a"}}})",
                   R"(the `signature` field of platform "linux-x86_64" is missing)"},
        Unreadable{"EntryWithoutUrl",
                   R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"signature": "s"}}})",
                   R"(the `url` field of platform "linux-x86_64" is missing)"},
        Unreadable{
            "EntryRelativeUrl",
            R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "/a.tar.gz", "signature": "s"}}})",
            R"(the `url` field of platform "linux-x86_64" is not an absolute URL: "/a.tar.gz")"},
        Unreadable{"SingleWithoutSignature", R"({"version": "1.0.0", "url": "https://x/a"})",
                   "the `signature` field was not set on the updater response"},
        Unreadable{"SingleWithoutUrl", R"({"version": "1.0.0", "signature": "s"})",
                   "the `url` field was not set on the updater response"},
        Unreadable{"SingleBadUrl", R"({"version": "1.0.0", "url": "a b", "signature": "s"})",
                   R"(the `url` field is not an absolute URL: "a b")"},
        Unreadable{"DuplicateTopLevelKey",
                   with_entry(R"("version": "1.0.0", "notes": "a", "notes": "b",)"),
                   R"(duplicate key "notes" in the update response)"},
        Unreadable{"DuplicateVersion", with_entry(R"("version": "1.0.0", "version": "2.0.0",)"),
                   R"(duplicate key "version" in the update response)"},
        Unreadable{
            "DuplicatePlatform",
            R"({"version": "1.0.0", "platforms": {"a-b": {"url": "https://x/1", "signature": "s"},
                       "a-b": {"url": "https://x/2", "signature": "s"}}})",
            R"(duplicate key "a-b" in the update response)"},
        Unreadable{
            "DuplicateInsideEntry",
            R"({"version": "1.0.0", "platforms": {"a-b": {"url": "https://x/1", "url": "https://x/2", "signature": "s"}}})",
            R"(duplicate key "url" in the update response)"},
        Unreadable{
            "DuplicateInIgnoredDepths",
            with_entry(R"("version": "1.0.0", "extra": [[{"k": 1, "z": {"k": 1}, "k": 2}]],)"),
            R"(duplicate key "k" in the update response)"},
        Unreadable{"DuplicateAtTheBound",
                   with_entry(R"("version": "1.0.0", "extra": )" + std::string(62, '[') +
                              R"({"k": 1, "k": 2})" + std::string(62, ']') + ","),
                   R"(duplicate key "k" in the update response)"},
        Unreadable{"DuplicateInsideAnArray", R"([{"a": 1}, {"a": 1, "a": 2}])",
                   R"(duplicate key "a" in the update response)"},
        Unreadable{"DuplicatePlatformAfterMany",
                   many_platforms(20000, R"("p7-x86_64": )" + std::string(kEntry)),
                   R"(duplicate key "p7-x86_64" in the update response)"},
        // One level more than a body may have, and the 200,000 levels that used to crash the app
        // when the parsed document was copied; refused before anything is built.
        Unreadable{"NestedOneBeyondTheBound",
                   with_entry(R"("version": "1.0.0", "extra": )" + nested_arrays(64) + ","),
                   "error decoding response body: the document nests deeper than 64 levels"},
        Unreadable{"NestedTwoHundredThousandLevels",
                   with_entry(R"("version": "2026.46.0", "extra": )" + nested_arrays(200000) + ","),
                   "error decoding response body: the document nests deeper than 64 levels"},
        Unreadable{"NestedObjectsBeyondTheBound", nested_objects(100000),
                   "error decoding response body: the document nests deeper than 64 levels"},
        // Only the top level's fields count, and only the entries' own "url" and "signature".
        Unreadable{"VersionNull", with_entry(R"("version": null,)"),
                   "the `version` field is not a string"},
        Unreadable{"VersionAnObject", with_entry(R"("version": {"version": "1.0.0"},)"),
                   "the `version` field is not a string"},
        Unreadable{"VersionOnlyDeeper", with_entry(R"("extra": {"version": "1.0.0"},)"),
                   "missing field `version`"},
        Unreadable{
            "PlatformsOnlyDeeper",
            R"({"version": "1.0.0", "extra": {"platforms": {"a-b": {"url": "https://x/1", "signature": "s"}}}})",
            "the `url` field was not set on the updater response"},
        Unreadable{"UrlOnlyDeeper",
                   R"({"version": "1.0.0", "extra": [{"url": "https://x/1", "signature": "s"}]})",
                   "the `url` field was not set on the updater response"},
        Unreadable{
            "EntryFieldsOnlyDeeper",
            R"({"version": "1.0.0", "platforms": {"a-b": {"x": {"url": "https://x/1", "signature": "s"}}}})",
            R"(the `url` field of platform "a-b" is missing)"},
        Unreadable{
            "EntryUrlNotString",
            R"({"version": "1.0.0", "platforms": {"a-b": {"url": ["https://x/1"], "signature": "s"}}})",
            R"(the `url` field of platform "a-b" is not a string)"},
        // Entries are judged in key order, whatever the order of the text.
        Unreadable{
            "EntriesInKeyOrder",
            R"({"version": "1.0.0", "platforms": {"z-z": {"url": "/z", "signature": "s"}, "a-a": 5}})",
            R"(the entry of platform "a-a" is not an object)"}),
    [](const auto& p) { return std::string(p.param.name); });

// The date text also serves as the name printed for each case.
struct DateCase {
  const char* text;
  bool valid;
  friend void PrintTo(const DateCase& c, std::ostream* os) { *os << c.text; }
};

class PubDates : public testing::TestWithParam<DateCase> {};

TEST_P(PubDates, Rfc3339) {
  EXPECT_EQ(is_rfc3339(GetParam().text), GetParam().valid) << GetParam().text;
}

// Lower-case t and z, fractional seconds and colon-separated offsets pass. A day must exist in its
// month: 29 February passes in 2024 but fails in 2026. Second 60 passes, while hour 24 and minute
// 60 fail. The offset, the "T", digits after a dot and an end right after the offset are all
// required.
INSTANTIATE_TEST_SUITE_P(
    Dates, PubDates,
    testing::Values(
        DateCase{"2026-11-12T08:30:00Z", true}, DateCase{"2026-11-12t08:30:00z", true},
        DateCase{"2026-11-12T08:30:00.123456+01:00", true},
        DateCase{"2026-11-12T08:30:00-23:59", true}, DateCase{"2024-02-29T00:00:00Z", true},
        DateCase{"2016-12-31T23:59:60Z", true}, DateCase{"2026-02-29T00:00:00Z", false},
        DateCase{"2026-04-31T00:00:00Z", false}, DateCase{"2026-11-12T24:00:00Z", false},
        DateCase{"2026-11-12T08:60:00Z", false}, DateCase{"2026-11-12T08:30:00", false},
        DateCase{"2026-11-12 08:30:00Z", false}, DateCase{"2026-11-12T08:30:00.Z", false},
        DateCase{"2026-11-12T08:30:00+0100", false}, DateCase{"2026-11-12", false},
        DateCase{"2026-11-12T08:30:00Z ", false}, DateCase{"", false}));

// entry_for returns a pointer into the manifest, or nullptr for a key without an entry. The app
// key and the bare key stay separate entries, and choosing between them is left to decide_update.
TEST(ManifestReader, KeepsEveryPlatformEntry) {
  auto manifest = read_release_manifest(std::string_view(
      R"({"version": "1.0.0", "platforms": {"darwin-aarch64-app": {"url": "https://x/app", "signature": "A"},
          "darwin-aarch64": {"url": "https://x/plain", "signature": "B"}}})"));
  ASSERT_TRUE(manifest) << manifest.error();
  ASSERT_NE(manifest->entry_for("darwin-aarch64-app"), nullptr);
  EXPECT_EQ(manifest->entry_for("darwin-aarch64-app")->url, "https://x/app");
  EXPECT_EQ(manifest->entry_for("darwin-aarch64")->signature, "B");
  EXPECT_EQ(manifest->entry_for("linux-x86_64"), nullptr);
}

// The share of installations a release rolls out to: an entry's own, else the top level's for
// every entry, else none (every installation).
TEST(ManifestReader, ReadsRolloutSharesOfTheTopLevelAndOfEntries) {
  // An entry's "rollout": 1 is accepted as the top of the range. e-f's missing share stays absent
  // here; the decision step later falls back to the top level's value for it.
  auto manifest = read_release_manifest(std::string_view(
      R"({"version": "1.0.0", "rollout": 0.25, "platforms": {"a-b": {"url": "https://x/1",
          "signature": "s", "rollout": 1}, "c-d": {"url": "https://x/2", "signature": "s",
          "rollout": 0.05}, "e-f": {"url": "https://x/3", "signature": "s"}}})"));
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->rollout, 0.25);
  EXPECT_EQ(manifest->entry_for("a-b")->rollout, 1.0);
  EXPECT_EQ(manifest->entry_for("c-d")->rollout, 0.05);
  EXPECT_EQ(manifest->entry_for("e-f")->rollout, std::nullopt);

  auto plain = read_release_manifest(std::string_view(with_entry(R"("version": "1.0.0",)")));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->rollout, std::nullopt);
}

// With no platforms object, the top-level url and signature form one entry, returned for any key
// asked.
TEST(ManifestReader, SinglePlatformFormServesEveryKey) {
  auto manifest = read_release_manifest(
      std::string_view(R"({"version": "1.0.0", "url": "https://x/a", "signature": "S"})"));
  ASSERT_TRUE(manifest) << manifest.error();
  for (const char* key : {"darwin-aarch64-app", "linux-x86_64"}) {
    ASSERT_NE(manifest->entry_for(key), nullptr) << key;
    EXPECT_EQ(manifest->entry_for(key)->url, "https://x/a");
    EXPECT_EQ(manifest->entry_for(key)->signature, "S");
  }
}

// A parse asks now and then whether to go on, and stops with the answer's message: the check
// gives way to Quit and to its deadline while it reads a large body.
struct Interruption {
  const char* name;
  friend void PrintTo(const Interruption& c, std::ostream* os) { *os << c.name; }
  // Asks are counted from 1, so with 0 the comparison never matches and the callback never
  // answers.
  int answer_after;  // the ask that first answers with a message; 0: none does
  std::optional<std::string> failure;
};

class ParseInterruptions : public testing::TestWithParam<Interruption> {};

TEST_P(ParseInterruptions, StopTheParseWithTheirMessage) {
  const std::string body = many_platforms(20000);
  int asked = 0;
  // The callback returns a message to stop the parse, with that message as the error, and an empty
  // optional to let it go on.
  auto response = parse_response_json(body, [&]() -> std::optional<std::string> {
    if (++asked == GetParam().answer_after) return "stopped by the test";
    return std::nullopt;
  });
  // The 20,001-entry body must trigger at least one ask. asked equal to answer_after further down
  // shows that the parse stops at the first message and asks no more.
  EXPECT_GT(asked, 0);
  if (!GetParam().failure) {
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->platform_entries.size(), 20001u);
    return;
  }
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), *GetParam().failure);
  EXPECT_EQ(asked, GetParam().answer_after);
}

INSTANTIATE_TEST_SUITE_P(Answers, ParseInterruptions,
                         testing::Values(Interruption{"AtTheFirstAsk", 1, "stopped by the test"},
                                         Interruption{"Later", 5, "stopped by the test"},
                                         Interruption{"Never", 0, std::nullopt}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ManifestReader, OutsideTextInMessagesIsBoundedAndEscaped) {
  // The version is 5000 "x"s and a JSON "\n" escape, so the refused value is long and holds a real
  // newline. The message quoting it must stay under 400 characters and carry no raw newline.
  auto manifest = read_release_manifest(
      std::string_view(with_entry(R"("version": ")" + std::string(5000, 'x') + R"(\n",)")));
  ASSERT_FALSE(manifest);
  EXPECT_LT(manifest.error().size(), 400u) << manifest.error();
  EXPECT_EQ(manifest.error().find('\n'), std::string::npos);
}

}  // namespace
}  // namespace vellomire::updates
