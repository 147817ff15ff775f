/*
 * Turns a rolled-back update into a crash-report event and hands it to a keeping callback.
 * rollback_report builds the event, with rollback_reason_text giving the readable reason in its
 * message and reason_tag the short tag value. report_rollback passes that event to the caller's
 * keep function and only logs a failure to keep it, so its caller never sees that failure.
 */
#include "core/updates/flow/rollback_report.hpp"

#include <fmt/format.h>

#include "core/crash/saved_crash.hpp"
#include "core/logging/log.hpp"

namespace vellomire::updates {
namespace {

// The service groups reports by their type: every rollback in one group, apart from crashes.
constexpr std::string_view kRollbackType = "UpdateRolledBack";

// A short fixed tag for each kind, so reports can be grouped by cause through the rollback_reason
// tag; a value outside the three kinds falls out of the switch and is tagged no_answer.
std::string_view reason_tag(RollbackCause::Kind kind) {
  switch (kind) {
    case RollbackCause::Kind::Exited:
      return "exited";
    case RollbackCause::Kind::Signalled:
      return "signal";
    case RollbackCause::Kind::NoAnswer:
      return "no_answer";
  }
  return "no_answer";
}

}  // namespace

std::string rollback_reason_text(const RollbackCause& cause) {
  switch (cause.kind) {
    case RollbackCause::Kind::Exited:
      return fmt::format("it exited with status {} before its server answered", cause.code);
    case RollbackCause::Kind::Signalled:
      return fmt::format("it was killed by {} before its server answered",
                         crash::signal_name(cause.code));
    case RollbackCause::Kind::NoAnswer:
      break;
  }
  // NoAnswer, and any kind not named above, ends here with code read as seconds: code 60 gives
  // "its server did not answer within 60s".
  return fmt::format("its server did not answer within {}s", cause.code);
}

crash::CrashReport rollback_report(const RolledBackUpdate& rollback) {
  crash::CrashReport report;
  report.type = std::string(kRollbackType);
  report.message = fmt::format("Update to version {} was rolled back to version {} on {}: {}",
                               rollback.version, rollback.previous_version, rollback.platform,
                               rollback_reason_text(rollback.cause));
  report.mechanism = "update_rollback";
  report.level = "error";
  report.handled = true;
  report.tags = {{"update_version", rollback.version},
                 {"previous_version", rollback.previous_version},
                 {"rollback_reason", std::string(reason_tag(rollback.cause.kind))},
                 {"platform", rollback.platform}};
  return report;
}

void report_rollback(const RolledBackUpdate& rollback, const KeepEvent& keep) {
  if (!keep) return;
  auto saved = keep(rollback_report(rollback));
  if (!saved)
    log::warn(log::kUpdater, "Could not keep the report of the rollback of version {}: {}",
              rollback.version, saved.error());
}

}  // namespace vellomire::updates
