#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vellomire::crash {

// One frame of a stack trace; what could not be found out stays empty.
struct StackFrame {
  std::uintptr_t address = 0;
  std::string function;
  std::string file;
  unsigned line = 0;
  std::string module;   // path of the binary that holds the address
  bool in_app = false;  // in the app's own binaries, and not the reporter's own code
  bool operator==(const StackFrame&) const = default;
};

// The machine a report comes from.
struct SystemInfo {
  std::string os_name;     // "Debian GNU/Linux", or the kernel's name where no release file exists
  std::string os_version;  // "12", or the kernel's release
  std::string kernel_version;  // "6.1.0-18-amd64"
  std::string arch;            // "x86_64", "arm64"
  bool operator==(const SystemInfo&) const = default;
};

// A loaded object that holds frames of a report, for the service to find its debug files by.
struct DebugImage {
  std::string code_file;  // its path
  std::uintptr_t image_addr = 0;
  std::uint64_t image_size = 0;
  std::string build_id;  // GNU build id, lower-case hexadecimal
  bool operator==(const DebugImage&) const = default;
};

// What the app tells the crash-report service about one fatal failure.
struct CrashReport {
  std::string message;  // "Failed to setup app: ...", or a signal's name such as "SIGSEGV"
  // What kind of failure, which the service groups by: a signal's name, a C++ exception's type,
  // the start-up step that failed.
  std::string type;
  std::string value;               // the failure's own words; the message when empty
  std::string mechanism;           // how it was caught: "signalhandler", "fatal_error", "terminate"
  std::optional<int> signal;       // the signal's number, for a fatal signal
  std::int64_t timestamp = 0;      // seconds since the epoch, when it happened
  std::vector<StackFrame> frames;  // innermost first
  std::vector<DebugImage> images;  // the objects that hold the frames
  SystemInfo system;
  std::string release;
  std::string environment;
  std::string app_version;  // the version that failed, "2026.45.0"
  // Events that are no crash (a rolled-back update) say so: their own level, handled, and
  // tags of their own beside the app's version.
  std::string level = "fatal";
  bool handled = false;
  std::vector<std::pair<std::string, std::string>> tags;
};

}  // namespace vellomire::crash
