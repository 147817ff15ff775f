/*
 * Reads and writes the release-channel and experimental-feature preference files in <config
 * base>/<identifier>, creating that folder on demand. Reads go through read_text, which bounds the
 * size through read_small_file and refuses content that is not UTF-8; the caller then trims white
 * space and accepts only known words. Writes go through replace_file, so a reader sees the old
 * content or the new, never a partial file. The path helpers return none when there is no config
 * base, the folder cannot be created, or a feature name is invalid. Callers turn that none into
 * "stable", false or a failure message.
 */
#include "core/prefs/preferences.hpp"

#include <system_error>

#include "core/logging/log.hpp"
#include "core/os_error.hpp"
#include "core/prefs/pref_file.hpp"
#include "core/text/text.hpp"

namespace vellomire::prefs {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReleaseChannelFile = "release-channel";
constexpr std::string_view kFeaturePrefix = "experimental-feature-";
constexpr std::string_view kStable = "stable";
constexpr std::string_view kCanary = "canary";

// Only ASCII letters, digits, '-' and '_' pass, so "../x" fails on '.' and "a/b" fails on '/'; the
// empty name is refused as well.
bool is_valid_feature_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The whole file as UTF-8 text, read without waiting and without reading past the bound.
std::expected<std::string, FileReadError> read_text(const fs::path& path) {
  auto content = read_small_file(path);
  if (content && !text::is_valid_utf8(*content))
    return std::unexpected(FileReadError{false, "stream did not contain valid UTF-8"});
  return content;
}

}  // namespace

Preferences::Preferences(std::optional<fs::path> config_base, std::string identifier)
    : config_base_(std::move(config_base)), identifier_(std::move(identifier)) {}

// The folder is created even when the caller only reads. If creation fails, the failure is logged
// and the result is none.
std::optional<fs::path> Preferences::release_channel_file_path() const {
  if (!config_base_) return std::nullopt;
  fs::path dir = *config_base_ / identifier_;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    log::warn(log::kUpdater, "Failed to create data dir {}: {}", dir.string(), os_error_text(ec));
    return std::nullopt;
  }
  return dir / kReleaseChannelFile;
}

std::string Preferences::read_release_channel() const {
  auto path = release_channel_file_path();
  if (!path) {
    log::warn(log::kUpdater, "Could not resolve release-channel path, defaulting to stable");
    return std::string(kStable);
  }
  auto content = read_text(*path);
  if (!content) {
    // A missing file just means the preference was never written, so only other errors are logged.
    // Every error gives "stable".
    if (!content.error().missing)
      log::warn(log::kUpdater, "Failed to read {}, defaulting to stable: {}", path->string(),
                content.error().message);
    return std::string(kStable);
  }
  // Trimming lets a hand-edited "canary\n" count. "Canary" or "beta" are still refused, because
  // the comparison is exact.
  auto channel = text::trim_unicode_whitespace(*content);
  if (channel == kCanary || channel == kStable) return std::string(channel);
  log::warn(log::kUpdater, "Unrecognized channel {} in {}, defaulting to stable",
            text::quoted_bounded(channel), path->string());
  return std::string(kStable);
}

Result<fs::path> Preferences::write_release_channel(std::string_view channel) const {
  auto path = release_channel_file_path();
  if (!path) return fail("could not resolve data directory");
  // The channel is written as given, without being checked against stable or canary.
  if (auto written = replace_file(*path, channel); !written) return fail(written.error());
  return *path;
}

std::optional<fs::path> Preferences::experimental_feature_file_path(std::string_view name) const {
  // The name is checked before anything is built from it, so no name reaches another folder.
  if (!is_valid_feature_name(name) || !config_base_) return std::nullopt;
  fs::path dir = *config_base_ / identifier_;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Unlike the release-channel path, a folder that cannot be created is not logged here.
  if (ec) return std::nullopt;
  return dir / (std::string(kFeaturePrefix) + std::string(name));
}

bool Preferences::is_experimental_feature_enabled(std::string_view name) const {
  auto path = experimental_feature_file_path(name);
  if (!path) return false;
  auto content = read_text(*path);
  // Any read failure counts as disabled, such as a missing file, more than 4096 bytes, or invalid
  // UTF-8. So does any content other than "enabled".
  return content && text::trim_unicode_whitespace(*content) == "enabled";
}

Result<fs::path> Preferences::write_experimental_feature(std::string_view name,
                                                         std::string_view value) const {
  // The value is checked before the path is built, so a bad value fails without creating the
  // configuration folder.
  if (value != "enabled" && value != "disabled")
    return fail("feature value must be enabled or disabled");
  auto path = experimental_feature_file_path(name);
  if (!path) return fail("invalid experimental feature name");
  if (auto written = replace_file(*path, value); !written) return fail(written.error());
  return *path;
}

}  // namespace vellomire::prefs
