#include "core/prefs/preferences.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/logging/log.hpp"
#include "core/os_error.hpp"
#include "core/prefs/text.hpp"

namespace vellomire::prefs {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReleaseChannelFile = "release-channel";
constexpr std::string_view kFeaturePrefix = "experimental-feature-";
constexpr std::string_view kStable = "stable";
constexpr std::string_view kCanary = "canary";

bool is_valid_feature_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

struct ReadError {
  bool missing = false;
  std::string message;
};

// The whole file as UTF-8 text.
std::expected<std::string, ReadError> read_text(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return std::unexpected(ReadError{err == ENOENT, os_error_text(err)});
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(ReadError{false, os_error_text(err)});
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(content))
    return std::unexpected(ReadError{false, "stream did not contain valid UTF-8"});
  return content;
}

// Replaces the file's whole content; no temporary file, the last writer wins.
Result<> write_text(const fs::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error_text(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(os_error_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace

Preferences::Preferences(std::optional<fs::path> config_base, std::string identifier)
    : config_base_(std::move(config_base)), identifier_(std::move(identifier)) {}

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
    if (!content.error().missing)
      log::warn(log::kUpdater, "Failed to read {}, defaulting to stable: {}", path->string(),
                content.error().message);
    return std::string(kStable);
  }
  auto channel = trim_unicode_whitespace(*content);
  if (channel == kCanary || channel == kStable) return std::string(channel);
  log::warn(log::kUpdater, "Unrecognized channel {} in {}, defaulting to stable", quoted(channel),
            path->string());
  return std::string(kStable);
}

Result<fs::path> Preferences::write_release_channel(std::string_view channel) const {
  auto path = release_channel_file_path();
  if (!path) return fail("could not resolve data directory");
  if (auto written = write_text(*path, channel); !written) return fail(written.error());
  return *path;
}

std::optional<fs::path> Preferences::experimental_feature_file_path(std::string_view name) const {
  // The name is checked before anything is built from it, so no name reaches another folder.
  if (!is_valid_feature_name(name) || !config_base_) return std::nullopt;
  fs::path dir = *config_base_ / identifier_;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  return dir / (std::string(kFeaturePrefix) + std::string(name));
}

bool Preferences::is_experimental_feature_enabled(std::string_view name) const {
  auto path = experimental_feature_file_path(name);
  if (!path) return false;
  auto content = read_text(*path);
  return content && trim_unicode_whitespace(*content) == "enabled";
}

Result<fs::path> Preferences::write_experimental_feature(std::string_view name,
                                                         std::string_view value) const {
  if (value != "enabled" && value != "disabled")
    return fail("feature value must be enabled or disabled");
  auto path = experimental_feature_file_path(name);
  if (!path) return fail("invalid experimental feature name");
  if (auto written = write_text(*path, value); !written) return fail(written.error());
  return *path;
}

}  // namespace vellomire::prefs
