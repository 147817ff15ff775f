#pragma once
#include <functional>
#include <string>

#include "core/crash/report.hpp"
#include "core/result.hpp"

namespace vellomire::updates {

// Why the watcher put the previous version back.
struct RollbackCause {
  enum class Kind {
    Exited,     // the new version ended on its own before its server answered
    Signalled,  // it died of a signal
    NoAnswer,   // its server did not answer within the probation's limit
  };
  Kind kind = Kind::NoAnswer;
  int code = 0;  // the exit status, the signal's number, or the limit in seconds
};

// A rolled-back update, as the publisher of releases learns of it.
struct RolledBackUpdate {
  std::string version;           // the version that failed
  std::string previous_version;  // the version put back
  std::string platform;          // as release manifests name it, "linux-x86_64"
  RollbackCause cause;
};

// "it exited with status 3", "it was killed by SIGSEGV", "its server did not answer within 60s".
std::string rollback_reason_text(const RollbackCause& cause);

// The event a rollback sends to the crash-report service: a type of its own, a message with both
// versions and the reason, tags for the versions, the reason and the platform.
crash::CrashReport rollback_report(const RolledBackUpdate& rollback);

// Keeps an event in the folder of saved reports (crash::CrashReporting::save_event).
using KeepEvent = std::function<Result<>(crash::CrashReport event)>;

// Keeps the event through `keep` for the version put back, which sends it as soon as it runs as
// the app's instance (and later starts again while the service cannot be reached). Nothing is
// kept while crash reporting is off (`keep` empty). A failure is logged.
void report_rollback(const RolledBackUpdate& rollback, const KeepEvent& keep);

}  // namespace vellomire::updates
