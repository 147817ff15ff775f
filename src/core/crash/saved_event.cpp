/*
 * Writes a CrashReport that is no crash as line-based event text, reads that text back, and saves
 * it into the report folder. format_saved_event and parse_saved_event are counterparts: one "key
 * value" line per field, then "end". Frames, images and signal are not part of the format.
 * save_event writes to a ".partial" file, fsyncs it and renames it to its final name, so readers
 * only ever see a whole event.
 */
#include "core/crash/saved_event.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "core/crash/report_folder.hpp"
#include "core/crash/text_scan.hpp"
#include "core/os_error.hpp"
#include "core/unique_fd.hpp"
#include "core/write_all.hpp"

namespace vellomire::crash {
namespace {

// Far more than an event's few short fields; anything beyond is cut.
constexpr std::size_t kMaxEventField = 4096;
// Only the first 32 tag lines are read back; writing puts out every tag.
constexpr std::size_t kMaxTags = 32;

// The value is cut to kMaxEventField bytes first, then each CR or LF becomes a space; "a\r\nb"
// becomes "a  b".
std::string one_line(std::string_view value) {
  std::string out(value.substr(0, kMaxEventField));
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return out;
}

void field(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += ' ';
  out += one_line(value);
  out += '\n';
}

}  // namespace

std::string format_saved_event(const CrashReport& report) {
  std::string out(kSavedEventMagic);
  out += '\n';
  field(out, "type", report.type);
  field(out, "message", report.message);
  field(out, "value", report.value);
  field(out, "mechanism", report.mechanism);
  field(out, "level", report.level);
  field(out, "handled", report.handled ? "1" : "0");
  field(out, "time", std::to_string(report.timestamp));
  field(out, "release", report.release);
  field(out, "environment", report.environment);
  field(out, "version", report.app_version);
  field(out, "os_name", report.system.os_name);
  field(out, "os_version", report.system.os_version);
  field(out, "kernel_version", report.system.kernel_version);
  field(out, "arch", report.system.arch);
  // Spaces in a tag's name become underscores, so the parser can split at the first space. The
  // name "from version" with the value "1 2" gives "tag from_version 1 2", since the whole pair
  // then passes through one_line.
  for (const auto& [name, value] : report.tags) {
    // A tag's name is one word.
    std::string word = one_line(name);
    std::replace(word.begin(), word.end(), ' ', '_');
    field(out, "tag", word + " " + value);
  }
  out += "end\n";
  return out;
}

bool is_saved_event(std::string_view text) {
  return next_line(text) == kSavedEventMagic;
}

// Unknown keys are passed over; a tag line with no space after its name is dropped.
Result<CrashReport> parse_saved_event(std::string_view text) {
  if (next_line(text) != kSavedEventMagic) return fail("not a saved event");
  CrashReport report;
  for (;;) {
    if (text.empty()) return fail("saved event ends early");
    const std::string_view line = next_line(text);
    if (line == "end") break;
    const auto space = line.find(' ');
    const std::string_view key = line.substr(0, space);
    const std::string value(space == std::string_view::npos ? "" : line.substr(space + 1));
    if (key == "type")
      report.type = value;
    else if (key == "message")
      report.message = value;
    else if (key == "value")
      report.value = value;
    else if (key == "mechanism")
      report.mechanism = value;
    else if (key == "level")
      report.level = value;
    else if (key == "handled")
      report.handled = value == "1";
    else if (key == "time")
      report.timestamp = number<std::int64_t>(value).value_or(0);
    else if (key == "release")
      report.release = value;
    else if (key == "environment")
      report.environment = value;
    else if (key == "version")
      report.app_version = value;
    else if (key == "os_name")
      report.system.os_name = value;
    else if (key == "os_version")
      report.system.os_version = value;
    else if (key == "kernel_version")
      report.system.kernel_version = value;
    else if (key == "arch")
      report.system.arch = value;
    else if (key == "tag" && report.tags.size() < kMaxTags) {
      const auto name_end = value.find(' ');
      if (name_end != std::string::npos)
        report.tags.emplace_back(value.substr(0, name_end), value.substr(name_end + 1));
    }
  }
  // level starts as "fatal", so it is empty only after an explicit empty "level" line.
  if (report.type.empty() || report.level.empty()) return fail("saved event has no type");
  return report;
}

Result<> save_event(const std::filesystem::path& folder_path, const CrashReport& report) {
  auto folder = open_report_folder(folder_path, true);
  if (!folder) return fail(folder.error());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  const std::string name = std::to_string(seconds) + "-" + std::to_string(::getpid()) + ".crash";
  const std::string partial = name + ".partial";
  // O_TRUNC overwrites a leftover partial file of the same name; O_NOFOLLOW refuses to write
  // through a link there.
  UniqueFd fd(::openat(folder->get(), partial.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd)
    return fail("cannot write " + (folder_path / partial).string() + ": " + os_error_text(errno));
  const bool written = write_all(fd.get(), format_saved_event(report)) && ::fsync(fd.get()) == 0;
  // errno is kept right after the write and fsync, before closing the descriptor can change it.
  const int error = errno;
  fd.reset();
  // The senders take only whole names: the event appears at once, complete.
  if (!written || ::renameat(folder->get(), partial.c_str(), folder->get(), name.c_str()) != 0) {
    // The rename's errno is reported when writing succeeded, otherwise the one from the write or
    // fsync.
    const int failed = written ? errno : error;
    ::unlinkat(folder->get(), partial.c_str(), 0);
    return fail("cannot write " + (folder_path / name).string() + ": " + os_error_text(failed));
  }
  return {};
}

}  // namespace vellomire::crash
