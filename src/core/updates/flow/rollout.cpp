#include "core/updates/flow/rollout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/logging/log.hpp"
#include "core/os_error.hpp"
#include "core/prefs/pref_file.hpp"
#include "core/unique_fd.hpp"
#include "core/write_all.hpp"

namespace vellomire::updates {
namespace {

namespace fs = std::filesystem;

// A number and a line feed need a few dozen bytes; a larger file is not one we wrote.
constexpr std::size_t kMaxNumberFileSize = 64;

Result<std::uint64_t> random_word() {
  std::uint64_t word = 0;
  if (::getentropy(&word, sizeof word) != 0)
    return fail("the system gives no random bytes: " + os_error_text(errno));
  return word;
}

// Written beside the file under a name of its own, flushed, then renamed over it: a reader sees
// the old number or the new one, never a part.
Result<> keep_number(const fs::path& file, double number) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  auto suffix = random_word();
  if (!suffix) return fail(suffix.error());
  const fs::path temporary =
      file.parent_path() / fmt::format(".{}.{:016x}", file.filename().string(), *suffix);
  UniqueFd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail("cannot write " + temporary.string() + ": " + os_error_text(errno));
  const bool written = write_all(fd.get(), format_rollout_number(number)) && ::fsync(fd.get()) == 0;
  const int write_error = errno;
  fd.reset();
  if (!written) {
    ::unlink(temporary.c_str());
    return fail("cannot write " + temporary.string() + ": " + os_error_text(write_error));
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    const int rename_error = errno;
    ::unlink(temporary.c_str());
    return fail("cannot replace " + file.string() + ": " + os_error_text(rename_error));
  }
  return {};
}

}  // namespace

Result<double> draw_rollout_number() {
  auto word = random_word();
  if (!word) return fail(word.error());
  // The top 53 bits fill a double's mantissa exactly: every value is k / 2^53, all equally likely.
  return static_cast<double>(*word >> 11) * 0x1.0p-53;
}

std::optional<double> parse_rollout_number(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty() || text.size() > kMaxNumberFileSize) return std::nullopt;
  double number = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), number, std::chars_format::general);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(number) || number < 0.0 || number >= 1.0) return std::nullopt;
  return number;
}

std::string format_rollout_number(double number) {
  // The shortest text that reads back as the same double.
  return fmt::format("{}\n", number);
}

double installation_rollout_number(const fs::path& state_folder) {
  const fs::path file = state_folder / std::string(kRolloutNumberFile);
  if (!state_folder.empty()) {
    auto text = prefs::read_small_file(file, kMaxNumberFileSize, false);
    if (text) {
      if (auto number = parse_rollout_number(*text)) return *number;
      log::warn(log::kUpdater, "The rollout number in {} is not a number; drawing a new one",
                file.string());
    } else if (!text.error().missing) {
      log::warn(log::kUpdater, "The rollout number in {} cannot be read ({}); drawing a new one",
                file.string(), text.error().message);
    }
  }
  auto drawn = draw_rollout_number();
  if (!drawn) {
    // No random source at all: this installation waits for the full release.
    log::warn(log::kUpdater, "No rollout number: {}", drawn.error());
    return std::nextafter(1.0, 0.0);
  }
  if (!state_folder.empty()) {
    if (auto kept = keep_number(file, *drawn); !kept)
      log::warn(log::kUpdater, "Could not keep the rollout number: {}", kept.error());
  }
  return *drawn;
}

bool offered_in_rollout(double number, double rollout) {
  return number < rollout;
}

std::string rollout_percent_text(double rollout) {
  return fmt::format("{:g}", rollout * 100.0);
}

}  // namespace vellomire::updates
