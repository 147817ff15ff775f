/*
 * Reads the text a fatal-signal handler left behind (header fields, frame addresses, memory map,
 * build ids) into a SavedCrash, then turns that into a CrashReport. report_from_saved rebuilds the
 * crashed process's objects from the saved map and gives them the saved build ids by base address.
 * It names each frame through `describe` at the same offset in this process's object with that
 * build id, or else from the object's file. Frames and images are each kept up to kMaxSavedFrames.
 */
#include "core/crash/saved_crash.hpp"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <optional>

#include "core/crash/elf_symbols.hpp"
#include "core/crash/text_scan.hpp"

namespace vellomire::crash {
namespace {

// Accepts only lower-case hexadecimal of even length, at most 64 characters (2 *
// kMaxBuildIdBytes); upper-case digits are refused.
bool is_build_id(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0 || text.size() > 2 * kMaxBuildIdBytes) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// "<base> <build id>" lines; malformed ones (a line the crashed process did not finish) are
// skipped.
std::vector<SavedImage> parse_images(std::string_view text) {
  std::vector<SavedImage> out;
  while (!text.empty() && out.size() < kMaxSavedFrames) {
    // A last line with no newline is taken as unfinished and dropped.
    if (text.find('\n') == std::string_view::npos) break;  // cut off in the middle
    std::string_view line = next_line(text);
    auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    auto base = number<std::uintptr_t>(line.substr(0, space), 16);
    std::string_view id = line.substr(space + 1);
    if (base && is_build_id(id)) out.push_back(SavedImage{*base, std::string(id)});
  }
  return out;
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
  // next_line takes each line off the front of `text`, so the loops below go on from where the
  // previous one stopped.
  if (next_line(text) != kSavedCrashMagic) return fail("not a saved crash report");
  SavedCrash saved;
  bool have_signal = false;
  for (;;) {
    // The header runs up to the "frames" line, and running out before it fails; unknown keys are
    // passed over.
    if (text.empty()) return fail("saved crash report ends early");
    std::string_view line = next_line(text);
    if (line == "frames") break;
    auto space = line.find(' ');
    std::string_view key = line.substr(0, space);
    std::string_view value = space == std::string_view::npos ? "" : line.substr(space + 1);
    if (key == "signal") {
      auto signo = number<int>(value);
      // The signal is the only header field that must be present and parse; a bad time becomes 0,
      // and the other fields stay empty when missing.
      if (!signo) return fail("saved crash report has no signal number");
      saved.signal = *signo;
      have_signal = true;
    } else if (key == "time") {
      saved.time = number<std::int64_t>(value).value_or(0);
    } else if (key == "release") {
      saved.release = std::string(value);
    } else if (key == "environment") {
      saved.environment = std::string(value);
    } else if (key == "version") {
      saved.app_version = std::string(value);
    } else if (key == "bundle") {
      saved.bundle = std::string(value);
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
    // With the text ending before "maps", the report keeps its frames, with an empty map and no
    // images.
    if (text.empty()) return saved;  // the map was cut off: the frames still tell something
    std::string_view line = next_line(text);
    if (line == "maps") break;
    auto address = number<std::uintptr_t>(line, 16);
    // One unparsable frame line fails the whole report.
    if (!address) return fail("saved crash report has a malformed frame");
    // Only the innermost frames are kept; the rest are checked and passed over.
    if (saved.addresses.size() < kMaxSavedFrames) saved.addresses.push_back(*address);
  }
  // The map runs up to the "images" line, which no map line can look like.
  std::string_view maps = text;
  std::string_view images;
  // The map may be empty, so "images" can directly follow "maps"; otherwise it is found after a
  // newline. In "a\nimages\nX", at is 1, maps keeps "a\n" and images is "X". With no images line,
  // all the rest is map.
  if (maps.starts_with("images\n")) {
    images = maps.substr(7);
    maps = {};
  } else if (auto at = maps.find("\nimages\n"); at != std::string_view::npos) {
    images = maps.substr(at + 8);
    maps = maps.substr(0, at + 1);
  }
  saved.maps = std::string(maps);
  saved.images = parse_images(images);
  return saved;
}

CrashReport report_from_saved(const SavedCrash& saved, const std::vector<Module>& here,
                              StackFrame (*describe)(std::uintptr_t),
                              const std::atomic<bool>* cancel) {
  // These are the crashed process's objects, at its addresses.
  auto then = modules_of(parse_maps(saved.maps));
  // Build ids attach only on an exact base match; when two images share a base, the later one
  // wins.
  for (auto& module : then)
    for (const auto& image : saved.images)
      if (image.base == module.base) module.build_id = image.build_id;

  CrashReport report;
  report.message = signal_name(saved.signal);
  report.type = report.message;
  report.mechanism = "signalhandler";
  report.signal = saved.signal;
  report.timestamp = saved.time;
  report.system = saved.system;
  report.release = saved.release;
  report.environment = saved.environment;
  report.app_version = saved.app_version;
  std::vector<const Module*> with_frames;
  // Objects this process has not loaded (a start without a display never loads the shell
  // module or Qt) are named from their files, where those are still the same build.
  FileSymbolizer files(cancel);
  // A frame at 0x1234 in an object whose crashed base was 0x1000 lies at offset 0x234, and is
  // described at same->base + 0x234 here.
  for (auto address : saved.addresses) {
    const Module* old = module_containing(address, then);
    StackFrame frame;
    const Module* same = old ? module_with_build_id(old->build_id, here) : nullptr;
    // The cancel flag is checked before each naming step; once it is set, the remaining frames
    // keep only their address and module.
    if (same && describe && !(cancel && cancel->load()))
      frame = describe(same->base + (address - old->base));
    // Names from the file are tried when `describe` gave no function name, or when no object here
    // has the same build id.
    if (old && frame.function.empty() && !(cancel && cancel->load()))
      frame.function = files.function_at(old->path, old->build_id, address - old->base);
    // The report speaks of the crashed process: its addresses, its binaries.
    frame.address = address;
    frame.module = old ? old->path : std::string();
    report.frames.push_back(std::move(frame));
    // Only objects with a build id become debug images, each once, in the order of their first
    // frame.
    if (old && !old->build_id.empty() &&
        std::find(with_frames.begin(), with_frames.end(), old) == with_frames.end())
      with_frames.push_back(old);
  }
  for (const Module* m : with_frames)
    report.images.push_back(DebugImage{m->path, m->base, m->end - m->base, m->build_id});
  // The bundle folder recorded at crash time decides which frames count as the app's own.
  mark_in_app(report.frames, saved.bundle);
  return report;
}

}  // namespace vellomire::crash
