#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/updates/flow/rollback_report.hpp"
#include "core/updates/install/bundle_install.hpp"

namespace vellomire::updates {

using namespace std::chrono_literals;

// After a swap the new version is on probation until its server answers. The old process starts
// it and watches: a new version that exits first, or whose server has not answered within the
// limit, is replaced by the previous bundle again, which then starts.
//
// The record of a probation lives in the state folder while it lasts. Whoever removes the file
// first decides: the new version once its server answers (it keeps the update), or the watcher
// when the new version failed (it puts the previous one back). A power cut leaves the file and
// the previous bundle; the next start, whichever version it is, cleans up once its server
// answers.
inline constexpr std::string_view kProbationFile = "update-probation.json";
// The record moves here while the watcher puts the previous version back.
inline constexpr std::string_view kRollbackFile = "update-rollback.json";

struct ProbationRecord {
  std::string version;           // the new version, on probation
  std::string previous_version;  // the version it replaced
  std::filesystem::path bundle;
  std::filesystem::path previous;  // the replaced bundle, inside `staging`
  std::filesystem::path staging;   // the private folder beside the bundle that holds it
  pid_t watcher = 0;               // the old process, which watches
};

std::string format_probation(const ProbationRecord& record);
Result<ProbationRecord> parse_probation(std::string_view text);

Result<> write_probation(const std::filesystem::path& state_folder, const ProbationRecord& record);
// Removes the record; true when this call removed it (the new version keeps the update).
bool claim_probation(const std::filesystem::path& state_folder);

// The new version, once its server answers: ends its probation, unless the watcher already
// decided against it, and removes what earlier installations left beside the bundle. Returns
// the record of the probation it ended, if any.
std::optional<ProbationRecord> settle_after_start(const std::filesystem::path& bundle,
                                                  const std::filesystem::path& state_folder);

// Removes what earlier installations left beside `bundle`: private folders named with the
// bundle's staging prefix that are real folders owned by this user, and that carry the marker of
// a staging folder or are among `named` (the folders our own records name), nothing else.
// Returns the names removed.
std::vector<std::string> remove_leftover_staging(
    const std::filesystem::path& bundle, const std::vector<std::filesystem::path>& named = {});

// Whether `pid` is a live process of this user running this app's executable from the record's
// bundle or staging folder (a pid reused by another program is not). Where the system does not
// show a process's executable, any live process of this user counts.
bool runs_our_executable(pid_t pid, const ProbationRecord& record);

enum class ProbationOutcome {
  Started,         // the new version's server answered; nothing to do
  RolledBack,      // the previous bundle is back in place; start it
  RollbackFailed,  // the new version failed and the previous one could not be put back
};

struct ProbationWatch {
  ProbationRecord record;
  std::filesystem::path state_folder;
  std::chrono::milliseconds limit = 60s;      // for the new version's server to answer
  std::chrono::milliseconds stop_wait = 25s;  // for a new version told to end
  std::chrono::milliseconds look_interval = 100ms;
  BundleOps* ops = nullptr;
  // Takes the single-instance lock back before the bundles move again.
  std::function<void()> take_instance_back;
  // This build's platform as release manifests name it, for the report of a rollback.
  std::string platform;
  // Keeps the report of a rollback for the crash-report service; empty while reporting is off.
  KeepEvent keep_event;
};

// Watches the new version, this process's child `child`, until its probation is decided. On a
// failure: ends the child if it still runs, remembers the failed version in the state folder
// (not offered again until another one is announced), logs it, and swaps the previous bundle
// back, then keeps a report of the rollback for the crash-report service. Blocks the calling
// thread; the exit path runs it after the event loop has ended.
ProbationOutcome watch_new_version(const ProbationWatch& watch, pid_t child);

}  // namespace vellomire::updates
