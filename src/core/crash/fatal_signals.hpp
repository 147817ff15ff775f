#pragma once
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>

#include "core/crash/report.hpp"
#include "core/result.hpp"

namespace vellomire::crash {

// The fatal signals that are caught: SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT.
inline constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// While one exists, a fatal signal writes a saved crash report (saved_crash.hpp) into `folder`
// and the process then dies of that same signal, by its default action. Only one exists at a
// time: a signal handler has no other way to find its settings than process-wide storage.
class FatalSignalCatcher {
 public:
  // Creates `folder` (mode 0700) when missing and holds it open (report_folder.hpp); fails when
  // it cannot, or when a catcher exists. The strings go into each report's header.
  static Result<std::unique_ptr<FatalSignalCatcher>> install(const std::filesystem::path& folder,
                                                             const std::string& release,
                                                             const std::string& environment,
                                                             const SystemInfo& system,
                                                             const std::string& app_version = {},
                                                             const std::string& bundle = {});
  ~FatalSignalCatcher();  // puts the earlier actions back
  FatalSignalCatcher(const FatalSignalCatcher&) = delete;
  FatalSignalCatcher& operator=(const FatalSignalCatcher&) = delete;

 private:
  FatalSignalCatcher() = default;
};

// Marks the process's fatal failure as reported already: a signal that follows it (the abort
// after std::terminate) leaves no second report. Returns false when it was marked before.
bool mark_fatal_failure_reported();
// Forgets that mark, for a client that starts anew.
void clear_fatal_failure_mark();

}  // namespace vellomire::crash
