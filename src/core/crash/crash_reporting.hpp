#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/crash/dsn.hpp"
#include "core/crash/fatal_signals.hpp"
#include "core/crash/report.hpp"
#include "core/crash/saved_reports.hpp"
#include "core/result.hpp"

namespace vellomire::crash {

// The longest the sending of one saved report may take. Nothing waits for it, and quitting
// cuts it short after at most kSavedReportGrace.
inline constexpr std::chrono::milliseconds kSavedReportTimeout{30000};
// What quitting leaves a send under way to finish before it is cut short: a report whose answer
// is on its way is then not sent a second time by the next start, and a service that does not
// answer still holds up the exit only this long.
inline constexpr std::chrono::milliseconds kSavedReportGrace{200};

struct CrashReportingOptions {
  Dsn dsn;
  std::string release;
  std::string environment;
  // Where fatal signals leave their reports for the next start; none keeps no such reports.
  std::optional<std::filesystem::path> report_folder;
  // The longest a fatal failure waits for its report's delivery before the process goes on ending.
  std::chrono::milliseconds flush_timeout{2000};
  // The application's version, which each report carries beside the release.
  std::string app_version;
  std::chrono::milliseconds saved_report_timeout = kSavedReportTimeout;
  std::chrono::milliseconds saved_report_grace = kSavedReportGrace;
};

// The process's crash-report client. While it exists it is the one every thread reports
// through (report_fatal_error), an uncaught exception or std::terminate is reported before the
// process aborts, and fatal signals leave a report on disk. The reports an earlier run left
// there are sent, on a thread of its own, only once the process that became the app's instance
// asks for it (send_saved_reports): a command-line run or a second start never touches them.
// Log records are not forwarded.
class CrashReporting {
 public:
  // Fails when a client exists already.
  static Result<std::unique_ptr<CrashReporting>> start(CrashReportingOptions options);
  // Stops catching, stops sending saved reports (a send under way has the grace to finish, else
  // it is cut short within a fraction of a second and keeps its try) and unbinds.
  ~CrashReporting();
  CrashReporting(const CrashReporting&) = delete;
  CrashReporting& operator=(const CrashReporting&) = delete;

  // Sends a report of this fatal failure with the caller's stack, waiting at most the flush
  // time-out. Only the first fatal failure of a process is reported. `type` names the kind of
  // failure, which the service groups by; `value` is the failure's own words (the message
  // when empty).
  void report_fatal(std::string_view message, std::string_view type, std::string_view mechanism,
                    std::string_view value = {});

  // Starts sending the reports that fatal signals of earlier runs left, in the background; once.
  // Only the app's instance calls this, once the objects whose frames the reports name (the
  // shell module) are loaded, so that their frames are named here too.
  void send_saved_reports();

  // Keeps an event that is no crash (`type`, `message`, level, tags set by the caller) in the
  // folder of saved reports, with this client's release, environment, version and system, so
  // that the app's next instance sends it like the reports fatal signals leave. Fails without
  // a report folder.
  Result<> save_event(CrashReport event) const;

 private:
  explicit CrashReporting(CrashReportingOptions options);
  Delivery deliver(const CrashReport& report, const std::atomic<bool>* cancel,
                   std::chrono::milliseconds timeout) const;

  CrashReportingOptions options_;
  SystemInfo system_;
  std::string own_folder_;  // where the app's own binaries are
  std::unique_ptr<FatalSignalCatcher> signals_;
  std::atomic<bool> stop_sending_{false};
  std::mutex sender_mutex_;
  std::condition_variable sender_ended_;
  bool sender_done_ = false;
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
// process's client; nothing happens while reporting is off. `kind` names the step that failed
// ("install_logger", "setup: Failed to spawn sidecar"): failures of different steps are told
// apart by it.
void report_fatal_error(std::string_view kind, std::string_view message);

// The fixed words an error message starts with, before the cause it appends after ": "
// ("Failed to spawn sidecar" of "Failed to spawn sidecar: No such file"); at most 100 bytes.
std::string leading_clause(std::string_view message);

}  // namespace vellomire::crash
