/*
 * Test support for the supervision tests. quick_timings shortens the supervisor's waits, ScopedEnv
 * changes environment variables and puts them back, and runner_variants and platform_runner choose
 * which process runner implementation a test runs against. SupervisionHarness builds the app from
 * a real manifest, a runtime, the chosen runner and preferences in a scratch config directory.
 * Tests query the recorded sidecar slot or wait on sidecar log messages through it, and its
 * destructor shuts the sidecar down before the runtime stops. The free functions check ports and
 * process ids from outside, reading Linux /proc where the kernel state matters.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "core/supervision/port_choice.hpp"
#include "core/supervision/sidecar.hpp"
#include "platform/process_runner.hpp"
#include "platform/process_runner_posix.hpp"
#if defined(__linux__)
#include "platform/process_runner_linux.hpp"
#endif

namespace vellomire::test {

// Keeps port and relaunch waits short so failures show up within seconds, while the termination
// waits leave room for a slow child to exit.
supervision::Timings quick_timings() {
  supervision::Timings t;
  t.port_wait_limit = std::chrono::seconds(5);
  t.port_retry_pause = std::chrono::milliseconds(100);
  t.relaunch_pause = std::chrono::milliseconds(300);
  t.sigterm_wait = std::chrono::seconds(20);
  t.kill_wait = std::chrono::seconds(5);
  t.wait_poll = std::chrono::milliseconds(20);
  t.kill_settle = std::chrono::milliseconds(50);
  return t;
}

// Each variable's prior value is saved before it is changed, with nullopt meaning it was unset, so
// the destructor can undo the change exactly. A nullopt in changes unsets the variable.
ScopedEnv::ScopedEnv(const std::map<std::string, std::optional<std::string>>& changes) {
  for (const auto& [name, value] : changes) {
    const char* old = std::getenv(name.c_str());
    previous_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

// Restores every saved variable, unsetting the ones that were absent before the constructor ran.
ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : previous_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

// Parameterized tests run once per entry. On Linux that covers both the pidfd runner and the
// portable one, and elsewhere only the portable one.
std::vector<RunnerVariant> runner_variants() {
  std::vector<RunnerVariant> variants;
#if defined(__linux__)
  variants.push_back(
      {"Pidfd", [](boost::asio::any_io_executor executor, const std::filesystem::path& dir) {
         return std::unique_ptr<supervision::ProcessRunner>(
             std::make_unique<platform::pidfd::ProcessRunner>(executor, dir));
       }});
#endif
  variants.push_back(
      {"Portable", [](boost::asio::any_io_executor executor, const std::filesystem::path& dir) {
         return std::unique_ptr<supervision::ProcessRunner>(
             std::make_unique<platform::portable::ProcessRunner>(executor, dir));
       }});
  return variants;
}

// Lets a test use whichever runner make_process_runner picks for the build platform, instead of
// naming one.
RunnerFactory platform_runner() {
  return [](boost::asio::any_io_executor executor, const std::filesystem::path& dir) {
    return platform::make_process_runner(std::move(executor), dir);
  };
}

// Members are initialized in declaration order. This list therefore needs runtime declared before
// owned_runner, because it calls runtime.executor(), and config_dir declared before preferences.
// runner refers to owned_runner, so the harness owns the runner for its whole life.
SupervisionHarness::SupervisionHarness(supervision::Timings timings,
                                       const std::filesystem::path& bundle_dir,
                                       const RunnerFactory& make_runner)
    : manifest(settings::make_manifest()),
      owned_runner(make_runner(runtime.executor(), bundle_dir)),
      runner(*owned_runner),
      preferences(config_dir.path(), manifest.app_identifier),
      app{state,      manifest,    runtime,     runner,  shell,
          url_opener, login_items, preferences, updater, timings} {}

// The sidecar is shut down through runtime.block_on, so this has to happen while the runtime is
// still running. Only after that is the runtime stopped.
SupervisionHarness::~SupervisionHarness() {
  stop();
  runtime.stop();
}

// Turns a failed preferences write into an exception, so a test cannot go on with the feature
// silently off.
void SupervisionHarness::enable_feature(std::string_view name) {
  auto written = preferences.write_experimental_feature(name, "enabled");
  if (!written) throw std::runtime_error(written.error());
}

// Holds the slot lock only while reading. Returns nullopt when no sidecar is recorded.
std::optional<std::uint32_t> SupervisionHarness::recorded_pid() {
  auto slot = state.sidecar->lock();
  if (!slot->has_value()) return std::nullopt;
  return (*slot)->pid;
}

bool SupervisionHarness::slot_has_child_handle() {
  auto slot = state.sidecar->lock();
  return slot->has_value() && (*slot)->child != nullptr;
}

// Matches only records with the sidecar target whose message is exactly the given text. Returns
// false if none appears before the timeout.
bool SupervisionHarness::wait_for(std::string_view message, std::chrono::milliseconds timeout) {
  return log.wait_for(
      [&](const LogRecord& r) { return r.target == log::kSidecar && r.message == message; },
      timeout);
}

// The predicate sees the whole record list each time, so it succeeds once at least count matching
// messages exist, counting earlier ones too.
bool SupervisionHarness::wait_for_count(std::string_view message, std::size_t count,
                                        std::chrono::milliseconds timeout) {
  return log.wait_until(
      [&](const std::vector<LogRecord>& records) {
        return static_cast<std::size_t>(
                   std::count_if(records.begin(), records.end(), [&](const LogRecord& r) {
                     return r.target == log::kSidecar && r.message == message;
                   })) >= count;
      },
      timeout);
}

std::vector<LogRecord> SupervisionHarness::sidecar_records() {
  return log.records(log::kSidecar);
}

// Counts matches in the current snapshot without waiting.
std::size_t SupervisionHarness::count(std::string_view message) {
  std::size_t n = 0;
  for (const auto& r : sidecar_records())
    if (r.message == message) ++n;
  return n;
}

// Blocks the calling thread on the supervisor's own shutdown routine and returns its result.
bool SupervisionHarness::stop() {
  return runtime.block_on(supervision::shutdown_sidecar(app));
}

// Binds and listens on loopback so that a probe of the port finds it taken. SOCK_CLOEXEC keeps
// spawned children from inheriting the socket. The port stays held until the returned descriptor
// is destroyed.
UniqueFd hold_port(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // As a server holds it: connections of earlier tests that linger in TIME_WAIT on the port do
  // not keep it from being held, as they do not keep the app's server from it.
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Throws rather than returning a descriptor that does not hold the port.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 16) != 0)
    throw std::runtime_error("cannot hold port " + std::to_string(port));
  return fd;
}

// kill(pid, 0) failing with ESRCH means no such process. Any other result, including EPERM, falls
// through to the /proc check.
bool process_exists(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  // A zombie still answers kill(pid, 0), but it has ended.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name sits in parentheses and may itself contain ')', so the state letter is found
  // two characters after the last one. For example, in "123 (srv) S 1" it is 'S'.
  const auto close = text.rfind(')');
  // An unreadable or truncated stat file, as when the process vanished between the two checks,
  // counts as gone.
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  return text[close + 2] != 'Z' && text[close + 2] != 'X';
}

// Probes at least once before checking the deadline, then retries every 200 ms until the preferred
// port can be bound.
bool wait_until_preferred_port_free(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!supervision::probe_listen(kPreferredPort)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

// No live process can have an id above pid_max. The 4194304 default stays when the file cannot be
// opened.
std::uint32_t impossible_pid() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  std::uint32_t pid_max = 4194304;
  in >> pid_max;
  return pid_max + 1;
}

// Polls every 20 ms with process_exists, so a zombie counts as gone.
bool wait_until_gone(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (process_exists(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Returns the nth (counting from 0) report of the variable, whether "env NAME=value" or "env NAME
// unset". An unset report yields the text "unset". For the records "env FOO=1" and "env FOO
// unset", nth 1 gives "unset". Returns nullopt when there are fewer reports than that.
std::optional<std::string> reported_env(const std::vector<LogRecord>& records,
                                        std::string_view name, std::size_t nth) {
  const std::string set_prefix = "env " + std::string(name) + "=";
  const std::string unset_text = "env " + std::string(name) + " unset";
  for (const auto& r : records) {
    std::optional<std::string> value;
    if (r.message.starts_with(set_prefix))
      value = r.message.substr(set_prefix.size());
    else if (r.message == unset_text)
      value = "unset";
    // nth is decremented only on records that report this variable, so unrelated messages do not
    // shift the count.
    if (value && nth-- == 0) return value;
  }
  return std::nullopt;
}

}  // namespace vellomire::test
