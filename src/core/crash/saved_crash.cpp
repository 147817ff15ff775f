#include "core/crash/saved_crash.hpp"

#include <charconv>
#include <csignal>
#include <optional>

namespace vellomire::crash {
namespace {

// Splits off the first line of `text` (without its line feed).
std::string_view next_line(std::string_view& text) {
  auto end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  return line;
}

template <class T>
std::optional<T> number(std::string_view text, int base = 10) {
  if (base == 16 && text.starts_with("0x")) text.remove_prefix(2);
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "start-end perms offset dev inode   path"; the path keeps inner spaces.
std::optional<Mapping> parse_mapping(std::string_view line) {
  Mapping m;
  std::string_view fields[5];
  for (auto& field : fields) {
    while (line.starts_with(' ')) line.remove_prefix(1);
    auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    field = line.substr(0, space);
    line.remove_prefix(space);
  }
  while (line.starts_with(' ')) line.remove_prefix(1);
  if (!line.starts_with('/')) return std::nullopt;  // anonymous, heap, stack, vdso
  auto dash = fields[0].find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto start = number<std::uintptr_t>(fields[0].substr(0, dash), 16);
  auto end = number<std::uintptr_t>(fields[0].substr(dash + 1), 16);
  auto offset = number<std::uint64_t>(fields[2], 16);
  auto inode = number<std::uint64_t>(fields[4]);
  if (!start || !end || !offset || !inode || *end <= *start) return std::nullopt;
  m.start = *start;
  m.end = *end;
  m.offset = *offset;
  m.device = std::string(fields[3]);
  m.inode = *inode;
  m.path = std::string(line);
  return m;
}

const Mapping* containing(std::uintptr_t address, const std::vector<Mapping>& maps) {
  for (const auto& m : maps)
    if (address >= m.start && address < m.end) return &m;
  return nullptr;
}

}  // namespace

std::string signal_name(int signo) {
  switch (signo) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal " + std::to_string(signo);
  }
}

Result<SavedCrash> parse_saved_crash(std::string_view text) {
  if (next_line(text) != kSavedCrashMagic) return fail("not a saved crash report");
  SavedCrash saved;
  bool have_signal = false;
  for (;;) {
    if (text.empty()) return fail("saved crash report ends early");
    std::string_view line = next_line(text);
    if (line == "frames") break;
    auto space = line.find(' ');
    std::string_view key = line.substr(0, space);
    std::string_view value = space == std::string_view::npos ? "" : line.substr(space + 1);
    if (key == "signal") {
      auto signo = number<int>(value);
      if (!signo) return fail("saved crash report has no signal number");
      saved.signal = *signo;
      have_signal = true;
    } else if (key == "time") {
      saved.time = number<std::int64_t>(value).value_or(0);
    } else if (key == "release") {
      saved.release = std::string(value);
    } else if (key == "environment") {
      saved.environment = std::string(value);
    } else if (key == "os_name") {
      saved.system.os_name = std::string(value);
    } else if (key == "os_version") {
      saved.system.os_version = std::string(value);
    } else if (key == "kernel_version") {
      saved.system.kernel_version = std::string(value);
    } else if (key == "arch") {
      saved.system.arch = std::string(value);
    }
  }
  if (!have_signal) return fail("saved crash report has no signal number");
  for (;;) {
    if (text.empty()) return saved;  // the map was cut off: the frames still tell something
    std::string_view line = next_line(text);
    if (line == "maps") break;
    auto address = number<std::uintptr_t>(line, 16);
    if (!address) return fail("saved crash report has a malformed frame");
    saved.addresses.push_back(*address);
  }
  saved.maps = std::string(text);
  return saved;
}

std::vector<Mapping> parse_maps(std::string_view text) {
  std::vector<Mapping> out;
  while (!text.empty())
    if (auto m = parse_mapping(next_line(text))) out.push_back(std::move(*m));
  return out;
}

LocatedAddress locate(std::uintptr_t address, const std::vector<Mapping>& then,
                      const std::vector<Mapping>& now) {
  const Mapping* old = containing(address, then);
  if (!old) return {};
  const std::uint64_t file_offset = address - old->start + old->offset;
  for (const auto& m : now) {
    if (m.inode != old->inode || m.device != old->device || m.path != old->path) continue;
    if (file_offset >= m.offset && file_offset - m.offset < m.end - m.start)
      return {old->path, m.start + static_cast<std::uintptr_t>(file_offset - m.offset)};
  }
  return {old->path, std::nullopt};
}

CrashReport report_from_saved(const SavedCrash& saved, std::string_view current_maps,
                              StackFrame (*describe)(std::uintptr_t)) {
  const auto then = parse_maps(saved.maps);
  const auto now = parse_maps(current_maps);
  CrashReport report;
  report.message = signal_name(saved.signal);
  report.type = report.message;
  report.mechanism = "signalhandler";
  report.signal = saved.signal;
  report.timestamp = saved.time;
  report.system = saved.system;
  report.release = saved.release;
  report.environment = saved.environment;
  for (auto address : saved.addresses) {
    auto located = locate(address, then, now);
    StackFrame frame;
    if (located.here && describe) frame = describe(*located.here);
    // The report speaks of the crashed process: its addresses, its binaries.
    frame.address = address;
    frame.module = located.module;
    report.frames.push_back(std::move(frame));
  }
  return report;
}

}  // namespace vellomire::crash
