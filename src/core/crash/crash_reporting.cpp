/*
 * Keeps one crash-report client per process. `start` claims the global slot, records the system
 * information and the app's own folder, chains the terminate handler and, when a report folder is
 * set, installs the fatal-signal catcher. `report_fatal` builds a report with the stack, the
 * module paths and the debug images, then sends it at once. `save_event` writes a report into the
 * folder, and `send_saved_reports` sends the saved ones on a thread of its own. The destructor
 * waits out a grace period, cancels sending, joins the thread, restores the terminate handler and
 * frees the slot.
 */
#include "core/crash/crash_reporting.hpp"

#include <signal.h>

#include <algorithm>
#include <boost/core/demangle.hpp>
#include <exception>
#include <typeinfo>

#include "core/crash/envelope.hpp"
#include "core/crash/http_post.hpp"
#include "core/crash/modules.hpp"
#include "core/crash/saved_crash.hpp"
#include "core/crash/saved_event.hpp"
#include "core/crash/stack_trace.hpp"
#include "core/crash/system_info.hpp"
#include "core/settings/build_settings.hpp"
#include "core/settings/release_name.hpp"

namespace vellomire::crash {
namespace {

constexpr std::string_view kEnvironment = "desktop";
constexpr std::string_view kReportFolderName = "crash-reports";

// The process's client: std::terminate and report_fatal_error find it here, as nothing can be
// handed to them.
std::atomic<CrashReporting*> g_client{nullptr};
std::atomic<void (*)()> g_previous_terminate{nullptr};

// What ended the process through std::terminate: the message, the kind and the own words.
struct TerminateCause {
  std::string message;
  std::string type;
  std::string value;
};

TerminateCause terminate_cause() {
  std::exception_ptr current = std::current_exception();
  // No exception is active, so terminate was called directly and all three fields get fixed text.
  if (!current) return {"std::terminate called", "std::terminate", "std::terminate called"};
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    // The dynamic type, demangled, so the report names the thrown class rather than
    // `std::exception`.
    std::string type = boost::core::demangle(typeid(e).name());
    return {"uncaught exception of type " + type + ": " + e.what(), type, e.what()};
  } catch (...) {
    return {"uncaught exception of unknown type", "unknown exception",
            "uncaught exception of unknown type"};
  }
}

[[noreturn]] void on_terminate() {
  if (CrashReporting* client = g_client.load()) {
    const TerminateCause cause = terminate_cause();
    client->report_fatal(cause.message, cause.type, "terminate", cause.value);
  }
  // The usual words on standard error and the abort come from the handler that was there before.
  if (auto previous = g_previous_terminate.load()) previous();
  // Reached when there is no previous handler, which keeps this function from returning.
  std::abort();
}

// The thread that sends saved reports leaves the asynchronous signals to the app's own threads.
void block_async_signals() {
  sigset_t set;
  sigfillset(&set);
  // The fatal signals stay unblocked, so a fault on this thread still reaches the catcher.
  for (int signo : kFatalSignals) sigdelset(&set, signo);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

CrashReporting::CrashReporting(CrashReportingOptions options) : options_(std::move(options)) {}

Result<std::unique_ptr<CrashReporting>> CrashReporting::start(CrashReportingOptions options) {
  std::unique_ptr<CrashReporting> client(new CrashReporting(std::move(options)));
  CrashReporting* expected = nullptr;
  // Succeeds only while the slot is empty. A second start fails, and its client is destroyed with
  // `bound_` false, so its destructor leaves the globals alone.
  if (!g_client.compare_exchange_strong(expected, client.get()))
    return fail("a crash-report client runs already");
  client->bound_ = true;
  clear_fatal_failure_mark();
  client->system_ = read_system_info();
  client->own_folder_ = own_folder(modules_of(parse_maps(read_own_memory_map())));
  // The previous handler is kept so that `on_terminate` can chain to it and the destructor can put
  // it back.
  g_previous_terminate = std::set_terminate(on_terminate);
  if (const auto& folder = client->options_.report_folder) {
    // Without its folder a fatal signal simply leaves no report; the app runs on.
    if (auto catcher = FatalSignalCatcher::install(
            *folder, client->options_.release, client->options_.environment, client->system_,
            client->options_.app_version, client->own_folder_))
      client->signals_ = std::move(*catcher);
  }
  return client;
}

void CrashReporting::send_saved_reports() {
  // Does nothing without a folder, or once the sender thread has been started, since it stays
  // joinable until the destructor joins it.
  if (!options_.report_folder || saved_sender_.joinable()) return;
  saved_sender_ = std::thread([this, folder = *options_.report_folder] {
    block_async_signals();
    crash::send_saved_reports(
        folder,
        [this](const CrashReport& report) {
          // The stop flag is the cancel signal, so the destructor can cut short a post that is
          // still under way.
          return deliver(report, &stop_sending_, options_.saved_report_timeout);
        },
        stop_sending_);
    {
      std::lock_guard lock(sender_mutex_);
      sender_done_ = true;
    }
    sender_ended_.notify_all();
  });
}

CrashReporting::~CrashReporting() {
  if (!bound_) return;  // refused at start: another client is the process's
  if (saved_sender_.joinable()) {
    std::unique_lock lock(sender_mutex_);
    // The sender first gets up to `saved_report_grace` to finish by itself; only then is it told
    // to stop and joined.
    sender_ended_.wait_for(lock, options_.saved_report_grace, [this] { return sender_done_; });
  }
  stop_sending_ = true;
  if (saved_sender_.joinable()) saved_sender_.join();
  signals_.reset();
  // `exchange` to null means the handler is restored at most once.
  if (auto previous = g_previous_terminate.exchange(nullptr)) std::set_terminate(previous);
  g_client = nullptr;
}

void CrashReporting::report_fatal(std::string_view message, std::string_view type,
                                  std::string_view mechanism, std::string_view value) {
  // A report is built only when marking the fatal failure succeeds; `start` clears that mark.
  if (!mark_fatal_failure_reported()) return;
  CrashReport report;
  report.message = std::string(message);
  report.type = std::string(type);
  report.value = std::string(value);
  report.mechanism = std::string(mechanism);
  report.timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  report.frames = capture_stack(1);
  // Named here, in the failing process, where that is safe: this is no signal handler.
  const auto modules = loaded_modules();
  for (auto& frame : report.frames) {
    const Module* module = module_containing(frame.address, modules);
    if (!module) continue;
    // The map's path is absolute; the loader's name for the executable may not be.
    frame.module = module->path;
    if (module->build_id.empty()) continue;
    DebugImage image{module->path, module->base, module->end - module->base, module->build_id};
    // Several frames in one library yield a single debug image.
    if (std::find(report.images.begin(), report.images.end(), image) == report.images.end())
      report.images.push_back(std::move(image));
  }
  mark_in_app(report.frames, own_folder_);
  report.system = system_;
  report.release = options_.release;
  report.environment = options_.environment;
  report.app_version = options_.app_version;
  (void)deliver(report, nullptr, options_.flush_timeout);
}

Result<> CrashReporting::save_event(CrashReport event) const {
  if (!options_.report_folder) return fail("no folder for saved reports");
  // A timestamp of 0 means unset. A non-zero one given by the caller is kept.
  if (event.timestamp == 0)
    event.timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  event.system = system_;
  event.release = options_.release;
  event.environment = options_.environment;
  event.app_version = options_.app_version;
  return crash::save_event(*options_.report_folder, event);
}

Delivery CrashReporting::deliver(const CrashReport& report, const std::atomic<bool>* cancel,
                                 std::chrono::milliseconds timeout) const {
  PostRequest request;
  request.url = envelope_url(options_.dsn);
  request.headers = {"Content-Type: application/x-sentry-envelope",
                     "X-Sentry-Auth: " + auth_header(options_.dsn)};
  request.body = make_envelope(report, new_event_id(), options_.dsn);
  request.timeout = timeout;
  request.cancel = cancel;
  auto status = http_post(request);
  // Undeliverable reports are dropped without a word: nothing the user could act on.
  if (status) return *status >= 200 && *status < 300 ? Delivery::Accepted : Delivery::Refused;
  return status.error().kind == PostError::Kind::Failed ? Delivery::Refused : Delivery::NotTried;
}

Result<std::unique_ptr<CrashReporting>> start_crash_reporting(
    std::string_view dsn_text, const std::optional<std::filesystem::path>& log_folder) {
  auto dsn = parse_crash_report_dsn(dsn_text);
  if (!dsn) return fail(dsn.error());
  // A DSN text that parses to nothing means reporting is off: success, with a null client.
  if (!*dsn) return std::unique_ptr<CrashReporting>();
  CrashReportingOptions options{**dsn,
                                settings::release_name(),
                                std::string(kEnvironment),
                                std::nullopt,
                                std::chrono::milliseconds(2000),
                                std::string(build::kAppVersion),
                                kSavedReportTimeout};
  // Without a log folder, `report_folder` stays empty, so no signal catcher is installed and there
  // are no saved reports.
  if (log_folder) options.report_folder = *log_folder / std::string(kReportFolderName);
  return CrashReporting::start(std::move(options));
}

void report_fatal_error(std::string_view kind, std::string_view message) {
  if (CrashReporting* client = g_client.load()) client->report_fatal(message, kind, "fatal_error");
}

std::string leading_clause(std::string_view message) {
  constexpr std::size_t kMaxClause = 100;
  // `find` gives npos when there is no ": ", and `min` then caps the clause at 100 characters. For
  // example, "cannot open: x: denied" gives "cannot open", and a 250-character message without the
  // separator gives its first 100 characters.
  return std::string(message.substr(0, std::min(message.find(": "), kMaxClause)));
}

}  // namespace vellomire::crash
