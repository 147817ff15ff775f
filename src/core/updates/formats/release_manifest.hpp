#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/settings/semver.hpp"

namespace vellomire::updates {

// The deepest nesting of objects and arrays a response body may have. A manifest needs three;
// the reader refuses a deeper body while it parses, before anything is built from it, so no
// later step can recurse once per level of a hostile document.
inline constexpr int kMaxManifestNesting = 64;

// Where the update archive for one platform lies and the signature that vouches for it.
struct PlatformEntry {
  std::string url;
  std::string signature;          // Base64 of the minisign signature file
  std::optional<double> rollout;  // the share of installations offered it, in (0, 1]
};

// The release server's description of its latest release on a channel.
struct ReleaseManifest {
  settings::SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339, as received
  // Entries by platform key. Without "platforms" the manifest has one entry for every platform.
  std::map<std::string, PlatformEntry> platforms;
  std::optional<PlatformEntry> any_platform;
  // The share of installations offered the release on every platform whose entry names none.
  std::optional<double> rollout;

  [[nodiscard]] const PlatformEntry* entry_for(const std::string& key) const;
};

// One value of a response that the reader looks at, as the body gave it.
struct JsonField {
  enum class Kind { Absent, Null, String, Object, Number, Other };
  Kind kind = Kind::Absent;
  std::string text;   // when a string
  double number = 0;  // when a number
};

// A value under "platforms": of an object, only its "url", "signature" and "rollout" are kept.
struct PlatformFields {
  bool is_object = false;
  JsonField url;
  JsonField signature;
  JsonField rollout;
};

// What the reader keeps of a response body: whether it is an object, the fields a release
// manifest is read from, and the first key that an object gave twice (in document order, at
// any depth). Everything else is checked (syntax, nesting, repeated keys) and dropped.
struct ResponseJson {
  bool is_object = false;
  JsonField version;
  JsonField name;
  JsonField notes;
  JsonField pub_date;
  JsonField url;
  JsonField signature;
  JsonField platforms;
  JsonField rollout;
  std::map<std::string, PlatformFields, std::less<>> platform_entries;  // when an object
  std::optional<std::string> duplicate_key;
};

// Asked every few thousand steps of a parse; a message stops the parse, which fails with it.
using ParseInterruption = std::function<std::optional<std::string>()>;

// Reads the body in one pass, in time linear in its size. Fails with "error decoding response
// body: " and the JSON reader's message when the body is not JSON or nests deeper than
// kMaxManifestNesting, and with the interruption's message when one stops it.
Result<ResponseJson> parse_response_json(std::string_view body,
                                         const ParseInterruption& interrupted = {});

// The manifest in `response`, or the reason it is unusable: a missing or malformed version,
// a bad "pub_date", a platform entry or single-platform form without "url" or "signature",
// a URL that is not absolute, a key given twice anywhere.
Result<ReleaseManifest> read_release_manifest(const ResponseJson& response);

// Both steps at once, for callers that hold the body text.
Result<ReleaseManifest> read_release_manifest(std::string_view body);

// The manifest as the debug log shows it, one line.
std::string describe(const ReleaseManifest& manifest);

// A body that parse_response_json accepted, as the debug log shows it: one line, keys sorted,
// bounded. It builds the whole document, so it is only for a body whose nesting was checked.
std::string describe_response(std::string_view body);

}  // namespace vellomire::updates
