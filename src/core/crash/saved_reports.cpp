#include "core/crash/saved_reports.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/crash/saved_crash.hpp"
#include "core/crash/stack_trace.hpp"
#include "core/unique_fd.hpp"

namespace vellomire::crash {
namespace {

namespace fs = std::filesystem;

// Memory maps of large processes run to some hundred kilobytes; anything far beyond is no report.
constexpr std::size_t kMaxReportBytes = 8 * 1024 * 1024;
// A report the handler could not finish (the process died within it) is dropped after a while;
// a younger one may still be in the making by another instance.
constexpr auto kAbandonedPartialAge = std::chrono::minutes(10);

struct Candidate {
  fs::path path;
  std::string stem;  // "<seconds>-<pid>"
  int tries = 0;
};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<seconds>-<pid>.crash" (not tried yet) or "<seconds>-<pid>.crash.<tries>".
std::optional<Candidate> candidate(const fs::path& path) {
  const std::string name = path.filename().string();
  auto dot = name.find(".crash");
  if (dot == std::string::npos) return std::nullopt;
  std::string stem = name.substr(0, dot);
  auto dash = stem.find('-');
  if (dash == std::string::npos || !all_digits(stem.substr(0, dash)) ||
      !all_digits(stem.substr(dash + 1)))
    return std::nullopt;
  std::string_view rest = std::string_view(name).substr(dot + 6);
  if (rest.empty()) return Candidate{path, stem, 0};
  if (rest.size() == 2 && rest[0] == '.' && rest[1] >= '1' && rest[1] <= '9')
    return Candidate{path, stem, rest[1] - '0'};
  return std::nullopt;
}

void drop_abandoned_partial(const fs::path& path) {
  if (path.extension() != ".partial") return;
  std::error_code ec;
  auto written = fs::last_write_time(path, ec);
  if (ec) return;
  if (fs::file_time_type::clock::now() - written > kAbandonedPartialAge) fs::remove(path, ec);
}

std::optional<std::string> read_bounded(int fd) {
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > kMaxReportBytes) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string current_memory_map() {
  UniqueFd fd(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  return read_bounded(fd.get()).value_or(std::string());
}

bool same_file(const fs::path& path, const struct stat& held) {
  struct stat now {};
  return ::lstat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino;
}

void send_one(const Candidate& found, const Deliver& deliver) {
  UniqueFd fd(::open(found.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return;
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) return;
  // Another instance sends it right now, or sent and deleted it between our listing and open.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  if (!same_file(found.path, held)) return;

  if (found.tries >= kMaxSendTries) {
    ::unlink(found.path.c_str());
    return;
  }
  const int tries = found.tries + 1;
  fs::path tried = found.path.parent_path() / (found.stem + ".crash." + std::to_string(tries));
  // Counted before the try: a run that dies while sending has used it.
  if (::rename(found.path.c_str(), tried.c_str()) != 0) return;

  auto text = read_bounded(fd.get());
  auto saved = text ? parse_saved_crash(*text) : fail("unreadable");
  if (!saved) {
    ::unlink(tried.c_str());
    return;
  }
  const bool delivered = deliver(report_from_saved(*saved, current_memory_map(), describe_address));
  if (delivered || tries >= kMaxSendTries) ::unlink(tried.c_str());
}

}  // namespace

void send_saved_reports(const fs::path& folder, const Deliver& deliver,
                        const std::atomic<bool>& cancel) {
  std::vector<Candidate> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto c = candidate(it->path()))
      found.push_back(std::move(*c));
    else
      drop_abandoned_partial(it->path());
  }
  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    return a.path.filename() < b.path.filename();
  });
  for (const auto& c : found) {
    if (cancel) return;
    send_one(c, deliver);
  }
}

}  // namespace vellomire::crash
