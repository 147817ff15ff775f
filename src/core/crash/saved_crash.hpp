#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
//   os_name Debian GNU/Linux
//   os_version 12
//   kernel_version 6.1.0-18-amd64
//   arch x86_64
//   frames
//   0x55d0c0ffee10          (raw code addresses, innermost first)
//   maps
//   ...                     (the process's memory map, /proc/self/maps, where the system has one)
//
// Addresses are those of the crashed process; the memory map lets the next start find the same
// code in its own address space and name it.
inline constexpr std::string_view kSavedCrashMagic = "vellomire crash report 1";

struct SavedCrash {
  int signal = 0;
  std::int64_t time = 0;
  std::string release;
  std::string environment;
  SystemInfo system;
  std::vector<std::uintptr_t> addresses;
  std::string maps;
  bool operator==(const SavedCrash&) const = default;
};

Result<SavedCrash> parse_saved_crash(std::string_view text);

// "SIGSEGV" for 11, and so on for the fatal signals that are caught; "signal N" for others.
std::string signal_name(int signo);

// One line of a memory map: [start, end) maps the file `path` (device, inode) from `offset` on.
struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::uint64_t offset = 0;
  std::string device;
  std::uint64_t inode = 0;
  std::string path;
  bool operator==(const Mapping&) const = default;
};

// The file-backed lines of a /proc/<pid>/maps text; lines that do not parse are skipped.
std::vector<Mapping> parse_maps(std::string_view text);

// The binary that held `address` in the crashed process, and the address of the same code in
// this process when this process has the very same file (device and inode) mapped there.
struct LocatedAddress {
  std::string module;
  std::optional<std::uintptr_t> here;
};
LocatedAddress locate(std::uintptr_t address, const std::vector<Mapping>& then,
                      const std::vector<Mapping>& now);

// The report of a saved crash; frames whose code this process also has are named by `describe`.
CrashReport report_from_saved(const SavedCrash& saved, std::string_view current_maps,
                              StackFrame (*describe)(std::uintptr_t));

}  // namespace vellomire::crash
