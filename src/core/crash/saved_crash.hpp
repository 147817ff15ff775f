#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/crash/modules.hpp"
#include "core/crash/report.hpp"
#include "core/result.hpp"

namespace vellomire::crash {

// The file a fatal signal leaves behind, written by the signal handler (fatal_signals.cpp) with
// async-signal-safe calls only, and read by the next start:
//
//   vellomire crash report 1
//   signal 11
//   time 1767225600
//   release vellomire-desktop@0.1.0
//   environment desktop
//   version 2026.45.0       (the application's version)
//   bundle /opt/Vellomire   (the folder of the app's own binaries)
//   os_name Debian GNU/Linux
//   os_version 12
//   kernel_version 6.1.0-18-amd64
//   arch x86_64
//   frames
//   0x55d0c0ffee10          (raw code addresses, innermost first)
//   maps
//   ...                     (the process's memory map, /proc/self/maps, where the system has one)
//   images
//   0x55d0c0fd0000 4f2a...  (where an object that holds frames starts, and its GNU build id)
//
// Addresses are those of the crashed process; the map and the build ids let the next start find
// the same code in its own address space, whatever the files' paths are by then, and name it.
inline constexpr std::string_view kSavedCrashMagic = "vellomire crash report 1";

// A report holds at most this many frames; further frame lines are skipped.
inline constexpr std::size_t kMaxSavedFrames = 256;

struct SavedImage {
  std::uintptr_t base = 0;
  std::string build_id;
  bool operator==(const SavedImage&) const = default;
};

struct SavedCrash {
  int signal = 0;
  std::int64_t time = 0;
  std::string release;
  std::string environment;
  std::string app_version;
  std::string bundle;
  SystemInfo system;
  std::vector<std::uintptr_t> addresses;
  std::string maps;
  std::vector<SavedImage> images;
  bool operator==(const SavedCrash&) const = default;
};

Result<SavedCrash> parse_saved_crash(std::string_view text);

// "SIGSEGV" for 11, and so on for the fatal signals that are caught; "signal N" for others.
std::string signal_name(int signo);

// The report of a saved crash. A frame is named by `describe` at the same place in the object
// with the same build id among `here` (this process's objects), whatever its path; a frame left
// unnamed so is named from the symbol table of the object's file, when that file still has the
// crashed process's build id. Gives up naming once `cancel` is set.
CrashReport report_from_saved(const SavedCrash& saved, const std::vector<Module>& here,
                              StackFrame (*describe)(std::uintptr_t),
                              const std::atomic<bool>* cancel = nullptr);

}  // namespace vellomire::crash
