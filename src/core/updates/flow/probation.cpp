#include "core/updates/flow/probation.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/logging/log.hpp"
#include "core/os_error.hpp"
#include "core/prefs/pref_file.hpp"
#include "core/updates/flow/release_updater.hpp"
#include "core/updates/flow/rollback_report.hpp"

namespace vellomire::updates {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool record_exists(const fs::path& state_folder) {
  struct stat st {};
  return ::lstat((state_folder / kProbationFile).c_str(), &st) == 0;
}

// True once `child` has ended (and is reaped); `how` gets its wait status when this call reaped it.
bool ended(pid_t child, int* how = nullptr) {
  int status = 0;
  const pid_t got = ::waitpid(child, &status, WNOHANG);
  if (got == child && how) *how = status;
  return got == child || (got < 0 && errno == ECHILD);
}

RollbackCause cause_of_end(bool child_ended, int status, std::chrono::milliseconds limit) {
  if (child_ended && WIFSIGNALED(status)) return {RollbackCause::Kind::Signalled, WTERMSIG(status)};
  if (child_ended)
    return {RollbackCause::Kind::Exited, WIFEXITED(status) ? WEXITSTATUS(status) : 0};
  return {RollbackCause::Kind::NoAnswer,
          static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(limit).count())};
}

void pause_for(std::chrono::milliseconds length) {
  std::this_thread::sleep_for(length);
}

// Asks the new version to end (it stops its own server on the way), then makes it.
void end_child(pid_t child, const ProbationWatch& watch) {
  if (ended(child)) return;
  ::kill(child, SIGTERM);
  const auto deadline = Clock::now() + watch.stop_wait;
  while (Clock::now() < deadline) {
    if (ended(child)) return;
    pause_for(watch.look_interval);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string format_probation(const ProbationRecord& record) {
  nlohmann::json json{
      {"version", record.version},          {"previous_version", record.previous_version},
      {"bundle", record.bundle.string()},   {"previous", record.previous.string()},
      {"staging", record.staging.string()}, {"watcher", record.watcher}};
  return json.dump(2) + "\n";
}

Result<ProbationRecord> parse_probation(std::string_view text) {
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return fail("the probation record is not JSON");
  ProbationRecord record;
  auto text_of = [&json](const char* key, std::string& out) {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::string bundle, previous, staging;
  if (!text_of("version", record.version) ||
      !text_of("previous_version", record.previous_version) || !text_of("bundle", bundle) ||
      !text_of("previous", previous) || !text_of("staging", staging))
    return fail("the probation record lacks a field");
  record.bundle = bundle;
  record.previous = previous;
  record.staging = staging;
  if (auto it = json.find("watcher"); it != json.end() && it->is_number_integer())
    record.watcher = it->get<pid_t>();
  return record;
}

Result<> write_probation(const fs::path& state_folder, const ProbationRecord& record) {
  std::error_code ec;
  fs::create_directories(state_folder, ec);
  return prefs::replace_file(state_folder / kProbationFile, format_probation(record));
}

bool claim_probation(const fs::path& state_folder) {
  return ::unlink((state_folder / kProbationFile).c_str()) == 0;
}

namespace {

std::optional<ProbationRecord> read_record(const fs::path& path) {
  auto text = prefs::read_small_file(path, 64 * 1024);
  if (!text) return std::nullopt;
  auto record = parse_probation(*text);
  if (!record) return std::nullopt;
  return *record;
}

bool lies_within(const fs::path& path, const fs::path& folder) {
  if (folder.empty()) return false;
  std::error_code ec;
  const auto base = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  const auto inside = path.lexically_relative(base);
  return !inside.empty() && *inside.begin() != "..";
}

}  // namespace

bool runs_our_executable(pid_t pid, const ProbationRecord& record) {
  // The watcher is a process of this user: another user's (EPERM) never is.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  char target[PATH_MAX];
  const auto link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n < 0) {
    // Without the system's process table in /proc nothing more can be told: a live process
    // counts. With it, a process whose executable cannot be read is not this user's app.
    struct stat st {};
    return ::lstat("/proc/self/exe", &st) != 0;
  }
  std::string exe(target, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  // The watcher runs the replaced bundle's executable: in the staging folder, or back in the
  // bundle's place after the rollback.
  return lies_within(exe, record.staging) || lies_within(exe, record.bundle);
}

namespace {

// A rollback is under way while its watcher lives; one whose watcher is gone (a power cut), or
// whose pid now belongs to a process that is not this app, is over, and its file goes.
bool rollback_under_way(const fs::path& state_folder) {
  const auto path = state_folder / kRollbackFile;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  auto record = read_record(path);
  if (record && runs_our_executable(record->watcher, *record)) return true;
  ::unlink(path.c_str());
  return false;
}

}  // namespace

std::optional<ProbationRecord> settle_after_start(const fs::path& bundle,
                                                  const fs::path& state_folder) {
  std::optional<ProbationRecord> ended;
  std::vector<fs::path> named;
  if (!state_folder.empty()) {
    auto record = read_record(state_folder / kProbationFile);
    if (record) named.push_back(record->staging);
    if (auto rollback = read_record(state_folder / kRollbackFile))
      named.push_back(rollback->staging);
    if (claim_probation(state_folder)) {
      ended = record;
    } else if (rollback_under_way(state_folder)) {
      // The watcher decided against this version and needs the previous bundle.
      return std::nullopt;
    }
  }
  for (const auto& name : remove_leftover_staging(bundle, named))
    log::info(log::kUpdater, "Removed {} left by an earlier update", name);
  return ended;
}

std::vector<std::string> remove_leftover_staging(const fs::path& bundle,
                                                 const std::vector<fs::path>& named) {
  std::vector<std::string> removed;
  const auto prefix = staging_prefix(bundle);
  const auto is_named = [&named](const fs::path& folder) {
    return std::any_of(named.begin(), named.end(), [&folder](const fs::path& path) {
      return path.filename() == folder.filename() &&
             path.parent_path().lexically_normal() == folder.parent_path().lexically_normal();
    });
  };
  std::error_code ec;
  for (fs::directory_iterator it(bundle.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    struct stat st {};
    // Only real folders of ours: never a link, never someone else's.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    // And only an installation's: a folder of the user's that happens to carry the name stays.
    if (!has_staging_marker(it->path()) && !is_named(it->path())) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
    removed.push_back(name);
  }
  return removed;
}

ProbationOutcome watch_new_version(const ProbationWatch& watch, pid_t child) {
  const auto deadline = Clock::now() + watch.limit;
  bool child_ended = false;
  int status = 0;
  while (Clock::now() < deadline) {
    if (!record_exists(watch.state_folder)) return ProbationOutcome::Started;
    if (ended(child, &status)) {
      child_ended = true;
      break;
    }
    pause_for(watch.look_interval);
  }
  const auto& record = watch.record;
  if (struct stat st{}; ::lstat(record.previous.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    // Nothing to put back. A new version that still runs is left running (its server may yet
    // answer, and it then ends its probation itself); the record stays for it.
    log::error(log::kUpdater,
               "Version {} {}, and the previous version {} is gone, so it cannot be put back; "
               "version {} stays in place at {}. Download and install a release again to repair "
               "the app",
               record.version,
               child_ended || ended(child) ? "ended before its server started"
                                           : "has not started its server",
               record.previous_version, record.version, record.bundle.string());
    return ProbationOutcome::RollbackFailed;
  }
  // The new version may have claimed its success a moment ago; whoever moves the record first
  // decides.
  if (::rename((watch.state_folder / kProbationFile).c_str(),
               (watch.state_folder / kRollbackFile).c_str()) != 0)
    return ProbationOutcome::Started;
  struct RollbackDone {
    fs::path file;
    ~RollbackDone() { ::unlink(file.c_str()); }
  } done{watch.state_folder / kRollbackFile};

  if (child_ended)
    log::error(log::kUpdater, "Version {} ended before its server started; putting back version {}",
               record.version, record.previous_version);
  else
    log::error(
        log::kUpdater, "Version {} did not start its server within {}s; putting back version {}",
        record.version, std::chrono::duration_cast<std::chrono::seconds>(watch.limit).count(),
        record.previous_version);
  if (auto remembered =
          prefs::replace_file(watch.state_folder / kFailedVersionFile, record.version + "\n");
      !remembered)
    log::warn(log::kUpdater, "Could not remember that version {} failed: {}", record.version,
              remembered.error());
  end_child(child, watch);
  if (watch.take_instance_back) watch.take_instance_back();

  if (const auto ec = watch.ops->exchange(record.previous, record.bundle); ec) {
    log::error(log::kUpdater, "Could not put back version {}: {}; version {} stays at {}",
               record.previous_version, os_error_text(ec), record.previous_version,
               record.previous.string());
    return ProbationOutcome::RollbackFailed;
  }
  watch.ops->touch(record.bundle);
  // The failed version now lies where the previous one waited.
  std::error_code ignored;
  fs::remove_all(record.staging, ignored);
  log::warn(log::kUpdater, "Put back version {} after version {} failed to start",
            record.previous_version, record.version);
  // The publisher learns of it, and can halt the release while it has reached few.
  report_rollback({record.version, record.previous_version, watch.platform,
                   cause_of_end(child_ended, status, watch.limit)},
                  watch.keep_event);
  return ProbationOutcome::RolledBack;
}

}  // namespace vellomire::updates
