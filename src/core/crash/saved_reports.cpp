#include "core/crash/saved_reports.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/crash/modules.hpp"
#include "core/crash/report_folder.hpp"
#include "core/crash/saved_crash.hpp"
#include "core/crash/saved_event.hpp"
#include "core/crash/stack_trace.hpp"
#include "core/unique_fd.hpp"

namespace vellomire::crash {
namespace {

// Memory maps of large processes run to some hundred kilobytes; anything far beyond is no report.
constexpr std::size_t kMaxReportBytes = 8 * 1024 * 1024;
// A folder holds a few reports; a flood of names is not listed further.
constexpr std::size_t kMaxListedNames = 4096;
constexpr std::size_t kMaxListedReports = 64;
// A report the handler could not finish (the process died within it) is dropped after a while;
// a younger one may still be in the making by another instance.
constexpr auto kAbandonedPartialAge = std::chrono::minutes(10);

struct Candidate {
  std::string name;
  std::string stem;  // "<seconds>-<pid>"
  int tries = 0;
};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<seconds>-<pid>.crash" (not tried yet) or "<seconds>-<pid>.crash.<tries>".
std::optional<Candidate> candidate(const std::string& name) {
  auto dot = name.find(".crash");
  if (dot == std::string::npos) return std::nullopt;
  std::string stem = name.substr(0, dot);
  auto dash = stem.find('-');
  if (dash == std::string::npos || !all_digits(stem.substr(0, dash)) ||
      !all_digits(stem.substr(dash + 1)))
    return std::nullopt;
  std::string_view rest = std::string_view(name).substr(dot + 6);
  if (rest.empty()) return Candidate{name, stem, 0};
  if (rest.size() == 2 && rest[0] == '.' && rest[1] >= '1' && rest[1] <= '9')
    return Candidate{name, stem, rest[1] - '0'};
  return std::nullopt;
}

std::string name_for(const Candidate& c, int tries) {
  return tries == 0 ? c.stem + ".crash" : c.stem + ".crash." + std::to_string(tries);
}

void drop_abandoned_partial(int folder, const std::string& name) {
  if (!name.ends_with(".partial")) return;
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return;
  const auto written = std::chrono::system_clock::from_time_t(st.st_mtime);
  if (std::chrono::system_clock::now() - written > kAbandonedPartialAge)
    ::unlinkat(folder, name.c_str(), 0);
}

std::optional<std::string> read_bounded(int fd, const std::atomic<bool>& cancel) {
  std::string text;
  char buffer[16384];
  for (;;) {
    if (cancel) return std::nullopt;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > kMaxReportBytes) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// The names in the folder, read through a descriptor of its own.
std::vector<std::string> names_in(int folder) {
  std::vector<std::string> out;
  int listing = ::dup(folder);
  if (listing < 0) return out;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return out;
  }
  while (out.size() < kMaxListedNames) {
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    std::string name = entry->d_name;
    if (name != "." && name != "..") out.push_back(std::move(name));
  }
  ::closedir(dir);
  return out;
}

bool same_file(int folder, const std::string& name, const struct stat& held) {
  struct stat now {};
  return ::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         now.st_dev == held.st_dev && now.st_ino == held.st_ino;
}

void send_one(int folder, const Candidate& found, const Deliver& deliver,
              const std::atomic<bool>& cancel) {
  UniqueFd fd(::openat(folder, found.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return;
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) return;
  // Another instance sends it right now, or sent and deleted it between our listing and open.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  if (!same_file(folder, found.name, held)) return;

  if (found.tries >= kMaxSendTries) {
    ::unlinkat(folder, found.name.c_str(), 0);
    return;
  }
  const int tries = found.tries + 1;
  const std::string tried = name_for(found, tries);
  // Counted before the try: a run that dies while sending has used it.
  if (::renameat(folder, found.name.c_str(), folder, tried.c_str()) != 0) return;
  auto give_back = [&] { ::renameat(folder, tried.c_str(), folder, found.name.c_str()); };

  auto text = read_bounded(fd.get(), cancel);
  if (!text && cancel) return give_back();
  // An event the app saved itself (a rolled-back update) is sent as it was written.
  auto saved = text && !is_saved_event(*text) ? parse_saved_crash(*text) : fail("not a crash");
  auto event = text && is_saved_event(*text) ? parse_saved_event(*text) : fail("not an event");
  if (!saved && !event) {
    ::unlinkat(folder, tried.c_str(), 0);
    return;
  }
  if (cancel) return give_back();
  const auto report =
      event ? *event : report_from_saved(*saved, loaded_modules(), describe_address, &cancel);
  if (cancel) return give_back();
  const Delivery delivery = deliver(report);
  if (delivery == Delivery::NotTried) return give_back();
  if (delivery == Delivery::Accepted || tries >= kMaxSendTries)
    ::unlinkat(folder, tried.c_str(), 0);
}

}  // namespace

void send_saved_reports(const std::filesystem::path& folder_path, const Deliver& deliver,
                        const std::atomic<bool>& cancel) {
  auto folder = open_report_folder(folder_path, false);
  if (!folder) return;
  std::vector<Candidate> found;
  for (const auto& name : names_in(folder->get())) {
    if (auto c = candidate(name))
      found.push_back(std::move(*c));
    else
      drop_abandoned_partial(folder->get(), name);
  }
  std::sort(found.begin(), found.end(),
            [](const Candidate& a, const Candidate& b) { return a.name < b.name; });
  if (found.size() > kMaxListedReports) found.resize(kMaxListedReports);
  for (const auto& c : found) {
    if (cancel) return;
    send_one(folder->get(), c, deliver, cancel);
  }
}

}  // namespace vellomire::crash
