/*
 * Turns the bundle identity file's JSON text into a BundleIdentity and back, reads it from a
 * bundle folder, and lists what a folder holds beyond the identity's entries.
 * parse_bundle_identity checks each required field through string_field and each entry through
 * is_plain_name, then sorts the entries and drops repeats. read_bundle_identity wraps it with a
 * bounded read and puts the file's path in front of any error. format_bundle_identity writes the
 * fields in a fixed order with the entries sorted. foreign_entries compares the folder's top-level
 * names to the entries by linear search, so it works whether or not the identity's entries are
 * sorted.
 */
#include "core/updates/install/bundle_identity.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/os_error.hpp"
#include "core/prefs/pref_file.hpp"
#include "core/text/text.hpp"
#include "core/unique_fd.hpp"

namespace vellomire::bundle {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Fails on a missing key, a value that is not a string, or an empty string, with a message naming
// the key; only a present, non-empty string is returned.
Result<std::string> string_field(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return fail(fmt::format("the bundle identity has no \"{}\"", key));
  if (!it->is_string())
    return fail(fmt::format("the bundle identity's \"{}\" is not a string", key));
  auto value = it->get<std::string>();
  if (value.empty()) return fail(fmt::format("the bundle identity's \"{}\" is empty", key));
  return value;
}

// An entry names one thing directly in the bundle folder: never the folder itself, its parent,
// or anything deeper, so a checker can join it to the folder without leaving it.
bool is_plain_name(std::string_view name) {
  // For example "lib" passes, while "", "..", "a/b" and a name holding an embedded NUL are all
  // refused.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

Result<BundleIdentity> parse_bundle_identity(std::string_view text) {
  // With exceptions off, text that is not JSON yields a discarded value instead of throwing, and
  // the next line turns that into a message.
  json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return fail("the bundle identity is not valid JSON");
  if (!document.is_object()) return fail("the bundle identity is not a JSON object");

  BundleIdentity identity;
  // The fields are checked in the order identifier, version, platform, and the first failure is
  // returned, so a file missing two fields reports only the first.
  auto identifier = string_field(document, "identifier");
  if (!identifier) return fail(identifier.error());
  auto version = string_field(document, "version");
  if (!version) return fail(version.error());
  auto platform = string_field(document, "platform");
  if (!platform) return fail(platform.error());
  identity.identifier = std::move(*identifier);
  identity.version = std::move(*version);
  identity.platform = std::move(*platform);

  auto entries = document.find("entries");
  if (entries == document.end()) return fail("the bundle identity has no \"entries\"");
  if (!entries->is_array()) return fail("the bundle identity's \"entries\" is not a list");
  // An empty list is accepted; a single bad element fails the whole parse rather than being
  // skipped.
  for (const auto& entry : *entries) {
    if (!entry.is_string())
      return fail("the bundle identity's \"entries\" holds something other than a name");
    auto name = entry.get<std::string>();
    if (!is_plain_name(name))
      return fail(fmt::format("the bundle identity's entry {} is not a plain name",
                              text::quoted_bounded(name)));
    identity.entries.push_back(std::move(name));
  }
  // Sorting first lets unique drop repeats, which it removes only when they are adjacent:
  // ["b","a","b"] becomes ["a","b"].
  std::ranges::sort(identity.entries);
  auto repeats = std::ranges::unique(identity.entries);
  identity.entries.erase(repeats.begin(), repeats.end());
  return identity;
}

std::string format_bundle_identity(const BundleIdentity& identity) {
  // ordered_json keeps the keys in the order written, so the file reads the same every build.
  nlohmann::ordered_json document;
  document["identifier"] = identity.identifier;
  document["version"] = identity.version;
  document["platform"] = identity.platform;
  // A copy is sorted because a caller-built identity may hold its entries in any order; repeats
  // are not removed here.
  std::vector<std::string> entries = identity.entries;
  std::ranges::sort(entries);
  document["entries"] = entries;
  // Indented by two spaces; invalid UTF-8 in a field is replaced instead of throwing, and the
  // trailing newline ends the file.
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

Result<BundleIdentity> read_bundle_identity(const fs::path& bundle_dir) {
  const fs::path path = bundle_dir / kIdentityFileName;
  // A link there is not a file the bundle holds.
  auto content = prefs::read_small_file(path, kMaxIdentityFileSize, false);
  // Any read failure, including a file over kMaxIdentityFileSize, keeps the reader's own message
  // behind the quoted path.
  if (!content)
    return fail(fmt::format("cannot read {}: {}", text::quoted_bounded(path.string()),
                            content.error().message));
  auto identity = parse_bundle_identity(*content);
  // The path is put in front of parse errors, so the message says which bundle's file was bad.
  if (!identity)
    return fail(fmt::format("{}: {}", text::quoted_bounded(path.string()), identity.error()));
  return identity;
}

Result<std::vector<std::string>> foreign_entries(const fs::path& bundle_dir,
                                                 const BundleIdentity& identity) {
  std::error_code ec;
  // The error_code overloads are used so that a missing or unreadable folder returns a message
  // instead of throwing.
  fs::directory_iterator it(bundle_dir, ec);
  if (ec)
    return fail(fmt::format("cannot list {}: {}", text::quoted_bounded(bundle_dir.string()),
                            os_error_text(ec)));
  std::vector<std::string> foreign;
  // A failed step reports through ec, which is checked after the loop so that a partial listing is
  // never returned as complete.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // Only the last path component is compared, and the identity file itself counts as foreign
    // unless the entries list it.
    std::string name = it->path().filename().string();
    // A plain search: a caller may build the identity by hand, its entries unsorted.
    if (std::ranges::find(identity.entries, name) == identity.entries.end())
      foreign.push_back(std::move(name));
  }
  if (ec)
    return fail(fmt::format("cannot list {}: {}", text::quoted_bounded(bundle_dir.string()),
                            os_error_text(ec)));
  // Sorted so the caller gets the same order whatever order the directory yields names in.
  std::ranges::sort(foreign);
  return foreign;
}

}  // namespace vellomire::bundle
