#include "core/updates/formats/release_manifest.hpp"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

#include "core/text/text.hpp"
#include "core/updates/formats/rfc3339.hpp"

namespace vellomire::updates {
namespace {

using nlohmann::json;
using Kind = JsonField::Kind;

// How often the parse asks whether to stop: often enough that a stop never waits on a large
// manifest, rarely enough to cost nothing next to the parse itself.
constexpr unsigned kStepsBetweenInterruptionChecks = 4096;

// Reads a response body event by event, keeping only what a manifest is read from. Each open
// object keeps the set of its keys for the duplicate rule; keys belong to the innermost open
// object, whatever arrays lie between. Nothing recurses: the parser keeps its own stack, and
// this one is bounded by kMaxManifestNesting.
class ManifestSax final : public nlohmann::json_sax<json> {
 public:
  ManifestSax(ResponseJson& out, const ParseInterruption& interrupted)
      : out_(out), interrupted_(interrupted) {}

  // Why the parse stopped, when this reader stopped it or the JSON reader refused the text.
  std::optional<std::string> error;

  bool null() override { return scalar(Kind::Null); }
  bool boolean(bool /*value*/) override { return scalar(Kind::Other); }
  bool number_integer(number_integer_t value) override {
    return number(static_cast<double>(value));
  }
  bool number_unsigned(number_unsigned_t value) override {
    return number(static_cast<double>(value));
  }
  bool number_float(number_float_t value, const string_t& /*text*/) override {
    return number(value);
  }
  bool string(string_t& value) override { return scalar(Kind::String, &value); }
  bool binary(binary_t& /*value*/) override { return scalar(Kind::Other); }
  bool start_object(std::size_t /*elements*/) override { return open(true); }
  bool start_array(std::size_t /*elements*/) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& key) override {
    if (!step()) return false;
    Frame& object = open_.back();
    switch (object.role) {
      case Role::Root:
        object.field = root_field(key);
        break;
      case Role::Entry:
        object.field = key == "url"         ? &object.entry->url
                       : key == "signature" ? &object.entry->signature
                       : key == "rollout"   ? &object.entry->rollout
                                            : nullptr;
        break;
      case Role::Platforms: {
        // The entries themselves serve as this object's key set.
        auto [at, added] = out_.platform_entries.try_emplace(key);
        if (!added) note_duplicate(key);
        object.entry = &at->second;
        return true;
      }
      case Role::Ignored:
        break;
    }
    // One duplicate decides; the keys after it need no set.
    if (!out_.duplicate_key && !object.keys.insert(key).second) note_duplicate(key);
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& e) override {
    error = decoding_error(e.what());
    return false;
  }

  static std::string decoding_error(std::string_view detail) {
    return "error decoding response body: " + text::bounded(detail, 512);
  }

 private:
  // What an open object or array stands for in the manifest.
  enum class Role { Ignored, Root, Platforms, Entry };

  struct Frame {
    Role role = Role::Ignored;
    // Root and Entry: the field the current key names, none for a key the reader ignores.
    JsonField* field = nullptr;
    // Platforms: the entry the current key names. Entry: the entry this object is.
    PlatformFields* entry = nullptr;
    std::set<std::string, std::less<>> keys;  // of an object outside "platforms"
  };

  JsonField* root_field(std::string_view key) {
    if (key == "version") return &out_.version;
    if (key == "name") return &out_.name;
    if (key == "notes") return &out_.notes;
    if (key == "pub_date") return &out_.pub_date;
    if (key == "url") return &out_.url;
    if (key == "signature") return &out_.signature;
    if (key == "platforms") return &out_.platforms;
    if (key == "rollout") return &out_.rollout;
    return nullptr;
  }

  void note_duplicate(const std::string& key) {
    if (!out_.duplicate_key) out_.duplicate_key = key;
  }

  bool step() {
    if (++steps_ % kStepsBetweenInterruptionChecks != 0 || !interrupted_) return true;
    error = interrupted_();
    return !error;
  }

  // Records a value where its parent's current key says, and tells the role it takes when it
  // is an object.
  Role place(Kind kind, string_t* text) {
    if (open_.empty()) {
      out_.is_object = kind == Kind::Object;
      return kind == Kind::Object ? Role::Root : Role::Ignored;
    }
    Frame& parent = open_.back();
    switch (parent.role) {
      case Role::Root:
      case Role::Entry: {
        JsonField* target = std::exchange(parent.field, nullptr);
        if (!target) return Role::Ignored;
        target->kind = kind;
        if (text) target->text = *text;
        return target == &out_.platforms && kind == Kind::Object ? Role::Platforms : Role::Ignored;
      }
      case Role::Platforms:
        if (!parent.entry) return Role::Ignored;
        parent.entry->is_object = kind == Kind::Object;
        return kind == Kind::Object ? Role::Entry : Role::Ignored;
      case Role::Ignored:
        break;
    }
    return Role::Ignored;
  }

  bool scalar(Kind kind, string_t* text = nullptr) {
    if (!step()) return false;
    place(kind, text);
    return true;
  }

  bool number(double value) {
    if (!step()) return false;
    if (!open_.empty() && (open_.back().role == Role::Root || open_.back().role == Role::Entry))
      if (JsonField* target = open_.back().field) target->number = value;
    place(Kind::Number, nullptr);
    return true;
  }

  bool open(bool is_object) {
    if (!step()) return false;
    if (open_.size() >= static_cast<std::size_t>(kMaxManifestNesting)) {
      error = decoding_error("the document nests deeper than " +
                             std::to_string(kMaxManifestNesting) + " levels");
      return false;
    }
    PlatformFields* entry = !open_.empty() ? open_.back().entry : nullptr;
    Role role = place(is_object ? Kind::Object : Kind::Other, nullptr);
    Frame& frame = open_.emplace_back();
    frame.role = role;
    if (role == Role::Entry) frame.entry = entry;
    return true;
  }

  bool close() {
    if (!step()) return false;
    if (!open_.empty()) open_.pop_back();
    return true;
  }

  ResponseJson& out_;
  const ParseInterruption& interrupted_;
  std::vector<Frame> open_;
  unsigned steps_ = 0;
};

std::string field(std::string_view name) {
  return "the `" + std::string(name) + "` field";
}

// An optional string field: absent or null is none.
Result<std::optional<std::string>> optional_string(const JsonField& value, std::string_view name,
                                                   std::string_view where) {
  if (value.kind == Kind::Absent || value.kind == Kind::Null) return std::optional<std::string>{};
  if (value.kind != Kind::String)
    return fail(field(name) + std::string(where) + " is not a string");
  return std::optional<std::string>(value.text);
}

Result<std::string> absolute_url(const std::string& text, std::string_view where) {
  if (!boost::urls::parse_absolute_uri(text))
    return fail(field("url") + std::string(where) +
                " is not an absolute URL: " + text::bounded_quoted(text));
  return text;
}

// Absent or null: none. Otherwise a number in (0, 1]: 0 would offer the release to nobody,
// which is what publishing the previous version again does.
Result<std::optional<double>> read_rollout(const JsonField& value, std::string_view where) {
  if (value.kind == Kind::Absent || value.kind == Kind::Null) return std::optional<double>{};
  if (value.kind != Kind::Number || !(value.number > 0.0 && value.number <= 1.0))
    return fail(field("rollout") + std::string(where) + " is not a number in (0, 1]");
  return std::optional<double>(value.number);
}

Result<PlatformEntry> read_platform_entry(const std::string& key, const PlatformFields& value) {
  std::string where = " of platform " + text::bounded_quoted(key, 64);
  if (!value.is_object) return fail("the entry" + where + " is not an object");
  auto url = optional_string(value.url, "url", where);
  if (!url) return fail(url.error());
  if (!*url) return fail(field("url") + where + " is missing");
  auto signature = optional_string(value.signature, "signature", where);
  if (!signature) return fail(signature.error());
  if (!*signature) return fail(field("signature") + where + " is missing");
  auto checked = absolute_url(**url, where);
  if (!checked) return fail(checked.error());
  auto rollout = read_rollout(value.rollout, where);
  if (!rollout) return fail(rollout.error());
  return PlatformEntry{std::move(**url), std::move(**signature), *rollout};
}

Result<settings::SemVer> read_version(const ResponseJson& response) {
  bool has_version = response.version.kind != Kind::Absent;
  bool has_name = response.name.kind != Kind::Absent;
  // "name" stands in for "version", so both together give the version twice.
  if (has_version && has_name) return fail("duplicate field `version`");
  if (!has_version && !has_name) return fail("missing field `version`");
  const JsonField& value = has_version ? response.version : response.name;
  if (value.kind != Kind::String) return fail(field("version") + " is not a string");
  std::string_view text = value.text;
  auto unprefixed = text.substr(std::min(text.find_first_not_of('v'), text.size()));
  auto version = settings::SemVer::parse(unprefixed);
  if (!version)
    return fail(field("version") + " is not a semantic version: " + text::bounded_quoted(text));
  return *version;
}

}  // namespace

const PlatformEntry* ReleaseManifest::entry_for(const std::string& key) const {
  if (any_platform) return &*any_platform;
  auto it = platforms.find(key);
  return it == platforms.end() ? nullptr : &it->second;
}

Result<ResponseJson> parse_response_json(std::string_view body,
                                         const ParseInterruption& interrupted) {
  ResponseJson response;
  ManifestSax reader(response, interrupted);
  try {
    if (!json::sax_parse(body, &reader))
      return fail(reader.error.value_or(ManifestSax::decoding_error("the parse stopped")));
  } catch (const json::exception& e) {
    return fail(ManifestSax::decoding_error(e.what()));
  }
  return response;
}

Result<ReleaseManifest> read_release_manifest(const ResponseJson& response) {
  if (response.duplicate_key)
    return fail("duplicate key " + text::bounded_quoted(*response.duplicate_key, 64) +
                " in the update response");
  if (!response.is_object) return fail("the update response is not a JSON object");

  ReleaseManifest manifest;
  auto version = read_version(response);
  if (!version) return fail(version.error());
  manifest.version = std::move(*version);

  auto notes = optional_string(response.notes, "notes", "");
  if (!notes) return fail(notes.error());
  manifest.notes = std::move(*notes);

  auto pub_date = optional_string(response.pub_date, "pub_date", "");
  if (!pub_date) return fail(pub_date.error());
  if (*pub_date && !is_rfc3339(**pub_date))
    return fail(field("pub_date") +
                " is not an RFC 3339 date and time: " + text::bounded_quoted(**pub_date));
  manifest.pub_date = std::move(*pub_date);

  auto rollout = read_rollout(response.rollout, "");
  if (!rollout) return fail(rollout.error());
  manifest.rollout = *rollout;

  const Kind platforms = response.platforms.kind;
  if (platforms != Kind::Absent && platforms != Kind::Null) {
    if (platforms != Kind::Object) return fail(field("platforms") + " is not an object");
    // In key order, so the entry a message names does not depend on the order of the text.
    for (const auto& [key, value] : response.platform_entries) {
      auto entry = read_platform_entry(key, value);
      if (!entry) return fail(entry.error());
      manifest.platforms.emplace_hint(manifest.platforms.end(), key, std::move(*entry));
    }
    return manifest;
  }

  // The single-platform form: one archive for whichever platform asks.
  auto url = optional_string(response.url, "url", "");
  if (!url) return fail(url.error());
  if (!*url) return fail("the `url` field was not set on the updater response");
  auto signature = optional_string(response.signature, "signature", "");
  if (!signature) return fail(signature.error());
  if (!*signature) return fail("the `signature` field was not set on the updater response");
  auto checked = absolute_url(**url, "");
  if (!checked) return fail(checked.error());
  manifest.any_platform = PlatformEntry{std::move(**url), std::move(**signature), std::nullopt};
  return manifest;
}

Result<ReleaseManifest> read_release_manifest(std::string_view body) {
  auto response = parse_response_json(body);
  if (!response) return fail(response.error());
  return read_release_manifest(*response);
}

std::string describe(const ReleaseManifest& manifest) {
  json out = json::object();
  out["version"] = manifest.version.to_string();
  if (manifest.notes) out["notes"] = *manifest.notes;
  if (manifest.pub_date) out["pub_date"] = *manifest.pub_date;
  if (manifest.rollout) out["rollout"] = *manifest.rollout;
  auto entry_json = [](const PlatformEntry& e) {
    json entry{{"url", e.url}, {"signature", e.signature}};
    if (e.rollout) entry["rollout"] = *e.rollout;
    return entry;
  };
  if (manifest.any_platform) {
    out["any_platform"] = entry_json(*manifest.any_platform);
  } else {
    json platforms = json::object();
    for (const auto& [key, entry] : manifest.platforms) platforms[key] = entry_json(entry);
    out["platforms"] = std::move(platforms);
  }
  return text::bounded(out.dump(-1, ' ', false, json::error_handler_t::replace), 8192);
}

std::string describe_response(std::string_view body) {
  auto document = json::parse(body, nullptr, false);
  return text::bounded(document.dump(-1, ' ', false, json::error_handler_t::replace), 8192);
}

}  // namespace vellomire::updates
