#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellomire::crash {

// One frame of a stack trace; what could not be found out stays empty.
struct StackFrame {
  std::uintptr_t address = 0;
  std::string function;
  std::string file;
  unsigned line = 0;
  std::string module;  // path of the binary that holds the address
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

// What the app tells the crash-report service about one fatal failure.
struct CrashReport {
  std::string message;  // "Failed to setup app: ...", or a signal's name such as "SIGSEGV"
  std::string type;  // what kind of failure: a signal's name, "fatal error", "uncaught exception"
  std::string mechanism;           // how it was caught: "signalhandler", "fatal_error", "terminate"
  std::optional<int> signal;       // the signal's number, for a fatal signal
  std::int64_t timestamp = 0;      // seconds since the epoch, when it happened
  std::vector<StackFrame> frames;  // innermost first
  SystemInfo system;
  std::string release;
  std::string environment;
};

}  // namespace vellomire::crash
