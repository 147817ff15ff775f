#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/crash/dsn.hpp"
#include "core/crash/fatal_signals.hpp"
#include "core/crash/report.hpp"
#include "core/result.hpp"

namespace vellomire::crash {

struct CrashReportingOptions {
  Dsn dsn;
  std::string release;
  std::string environment;
  // Where fatal signals leave their reports for the next start; none keeps no such reports.
  std::optional<std::filesystem::path> report_folder;
  // The longest a fatal failure waits for its report's delivery before the process goes on ending.
  std::chrono::milliseconds flush_timeout{2000};
};

// The process's crash-report client. While it exists it is the one every thread reports
// through (report_fatal_error), an uncaught exception or std::terminate is reported before the
// process aborts, fatal signals leave a report on disk, and the reports an earlier run left
// there are sent on a thread of its own. Log records are not forwarded.
class CrashReporting {
 public:
  // Fails when a client exists already.
  static Result<std::unique_ptr<CrashReporting>> start(CrashReportingOptions options);
  // Stops catching, stops sending saved reports (within about a second) and unbinds.
  ~CrashReporting();
  CrashReporting(const CrashReporting&) = delete;
  CrashReporting& operator=(const CrashReporting&) = delete;

  // Sends a report of this fatal failure with the caller's stack, waiting at most the flush
  // time-out. Only the first fatal failure of a process is reported.
  void report_fatal(std::string_view message, std::string_view type, std::string_view mechanism);

 private:
  explicit CrashReporting(CrashReportingOptions options);
  bool deliver(const CrashReport& report, const std::atomic<bool>* cancel) const;

  CrashReportingOptions options_;
  SystemInfo system_;
  std::unique_ptr<FatalSignalCatcher> signals_;
  std::atomic<bool> stop_sending_{false};
  std::thread saved_sender_;
  bool bound_ = false;
};

// The crash-report set-up of start-up: checks the build's connection string (empty: reporting
// off, none returned; malformed: fails with "invalid value for DSN") and starts the client with
// the fixed release and environment, fatal-signal reports going to "crash-reports" in the log
// folder (none when the log folder is unknown).
Result<std::unique_ptr<CrashReporting>> start_crash_reporting(
    std::string_view dsn_text, const std::optional<std::filesystem::path>& log_folder);

// Reports a fatal failure that still lets code run ("Failed to setup app: ..."), through the
// process's client; nothing happens while reporting is off.
void report_fatal_error(std::string_view message);

}  // namespace vellomire::crash
