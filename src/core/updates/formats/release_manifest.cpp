#include "core/updates/formats/release_manifest.hpp"

#include <boost/url/parse.hpp>
#include <set>
#include <vector>

#include "core/updates/formats/outside_text.hpp"
#include "core/updates/formats/rfc3339.hpp"

namespace vellomire::updates {
namespace {

using nlohmann::json;

// Records the keys of every object still open while the parser walks the text; keys belong to
// the innermost open object, whatever arrays lie between.
class DuplicateKeyWatch {
 public:
  bool operator()(int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_.empty()) open_.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_.empty() && !first_duplicate_) {
          const auto& key = parsed.get_ref<const std::string&>();
          if (!open_.back().insert(key).second) first_duplicate_ = key;
        }
        break;
      default:
        break;
    }
    return true;
  }

  std::optional<std::string> first_duplicate_;

 private:
  std::vector<std::set<std::string>> open_;
};

std::string field(std::string_view name) {
  return "the `" + std::string(name) + "` field";
}

// An optional string field: absent or null is none.
Result<std::optional<std::string>> optional_string(const json& object, std::string_view name,
                                                   std::string_view where) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(field(name) + std::string(where) + " is not a string");
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::string> absolute_url(const std::string& text, std::string_view where) {
  if (!boost::urls::parse_absolute_uri(text))
    return fail(field("url") + std::string(where) +
                " is not an absolute URL: " + bounded_quoted(text));
  return text;
}

Result<PlatformEntry> read_platform_entry(const std::string& key, const json& value) {
  std::string where = " of platform " + bounded_quoted(key, 64);
  if (!value.is_object()) return fail("the entry" + where + " is not an object");
  auto url = optional_string(value, "url", where);
  if (!url) return fail(url.error());
  if (!*url) return fail(field("url") + where + " is missing");
  auto signature = optional_string(value, "signature", where);
  if (!signature) return fail(signature.error());
  if (!*signature) return fail(field("signature") + where + " is missing");
  auto checked = absolute_url(**url, where);
  if (!checked) return fail(checked.error());
  return PlatformEntry{std::move(**url), std::move(**signature)};
}

Result<settings::SemVer> read_version(const json& object) {
  bool has_version = object.contains("version");
  bool has_name = object.contains("name");
  // "name" stands in for "version", so both together give the version twice.
  if (has_version && has_name) return fail("duplicate field `version`");
  if (!has_version && !has_name) return fail("missing field `version`");
  const json& value = object.at(has_version ? "version" : "name");
  if (!value.is_string()) return fail(field("version") + " is not a string");
  std::string_view text = value.get_ref<const std::string&>();
  auto unprefixed = text.substr(std::min(text.find_first_not_of('v'), text.size()));
  auto version = settings::SemVer::parse(unprefixed);
  if (!version)
    return fail(field("version") + " is not a semantic version: " + bounded_quoted(text));
  return *version;
}

}  // namespace

const PlatformEntry* ReleaseManifest::entry_for(const std::string& key) const {
  if (any_platform) return &*any_platform;
  auto it = platforms.find(key);
  return it == platforms.end() ? nullptr : &it->second;
}

Result<ResponseJson> parse_response_json(std::string_view body) {
  DuplicateKeyWatch watch;
  ResponseJson response;
  try {
    // The callback is copied into the parser; it reports back through the reference.
    response.value =
        json::parse(body, [&watch](int depth, json::parse_event_t event, json& parsed) {
          return watch(depth, event, parsed);
        });
  } catch (const json::exception& e) {
    return fail("error decoding response body: " + bounded(e.what(), 512));
  }
  response.duplicate_key = std::move(watch.first_duplicate_);
  return response;
}

Result<ReleaseManifest> read_release_manifest(const ResponseJson& response) {
  if (response.duplicate_key)
    return fail("duplicate key " + bounded_quoted(*response.duplicate_key, 64) +
                " in the update response");
  const json& object = response.value;
  if (!object.is_object()) return fail("the update response is not a JSON object");

  ReleaseManifest manifest;
  auto version = read_version(object);
  if (!version) return fail(version.error());
  manifest.version = std::move(*version);

  auto notes = optional_string(object, "notes", "");
  if (!notes) return fail(notes.error());
  manifest.notes = std::move(*notes);

  auto pub_date = optional_string(object, "pub_date", "");
  if (!pub_date) return fail(pub_date.error());
  if (*pub_date && !is_rfc3339(**pub_date))
    return fail(field("pub_date") +
                " is not an RFC 3339 date and time: " + bounded_quoted(**pub_date));
  manifest.pub_date = std::move(*pub_date);

  auto platforms = object.find("platforms");
  if (platforms != object.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return fail(field("platforms") + " is not an object");
    for (const auto& [key, value] : platforms->items()) {
      auto entry = read_platform_entry(key, value);
      if (!entry) return fail(entry.error());
      manifest.platforms.emplace(key, std::move(*entry));
    }
    return manifest;
  }

  // The single-platform form: one archive for whichever platform asks.
  auto url = optional_string(object, "url", "");
  if (!url) return fail(url.error());
  if (!*url) return fail("the `url` field was not set on the updater response");
  auto signature = optional_string(object, "signature", "");
  if (!signature) return fail(signature.error());
  if (!*signature) return fail("the `signature` field was not set on the updater response");
  auto checked = absolute_url(**url, "");
  if (!checked) return fail(checked.error());
  manifest.any_platform = PlatformEntry{std::move(**url), std::move(**signature)};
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
  auto entry_json = [](const PlatformEntry& e) {
    return json{{"url", e.url}, {"signature", e.signature}};
  };
  if (manifest.any_platform) {
    out["any_platform"] = entry_json(*manifest.any_platform);
  } else {
    json platforms = json::object();
    for (const auto& [key, entry] : manifest.platforms) platforms[key] = entry_json(entry);
    out["platforms"] = std::move(platforms);
  }
  return bounded(out.dump(-1, ' ', false, json::error_handler_t::replace), 8192);
}

}  // namespace vellomire::updates
