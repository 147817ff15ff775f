#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vellomire::bundle {

// The file at a bundle's top that says which app, version and platform the folder holds, and
// which top-level entries belong to it. The build writes it into build/bundle/ and the install
// step into the release tree; updates check an extracted bundle against it.
inline constexpr std::string_view kIdentityFileName = "vellomire-bundle.json";

// Larger than any identity the build writes by far; anything bigger is not one of ours.
inline constexpr std::size_t kMaxIdentityFileSize = 64 * 1024;

struct BundleIdentity {
  std::string identifier;
  std::string version;
  std::string platform;              // the release manifest's platform key, e.g. "linux-x86_64"
  std::vector<std::string> entries;  // sorted
  bool operator==(const BundleIdentity&) const = default;
};

// Pure: parses the file's text; a readable message on error (missing/ill-typed field, an entry
// name that is empty, ".", "..", or holds '/'). Unknown keys are ignored, so an older app reads
// a newer bundle's file. The entries come back sorted and without repeats.
Result<BundleIdentity> parse_bundle_identity(std::string_view text);

// The file's text: one JSON object, keys in a fixed order, entries sorted, ending in a newline.
std::string format_bundle_identity(const BundleIdentity& identity);

// Reads <bundle_dir>/vellomire-bundle.json without following a link or waiting on a FIFO,
// regular file only, at most kMaxIdentityFileSize bytes, then parses it.
Result<BundleIdentity> read_bundle_identity(const std::filesystem::path& bundle_dir);

// Top-level names in bundle_dir that the identity does not list (sorted).
Result<std::vector<std::string>> foreign_entries(const std::filesystem::path& bundle_dir,
                                                 const BundleIdentity& identity);

}  // namespace vellomire::bundle
