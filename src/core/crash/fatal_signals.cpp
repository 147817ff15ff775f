#include "core/crash/fatal_signals.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <boost/stacktrace/safe_dump_to.hpp>
#include <cerrno>
#include <cstring>

#include "core/crash/saved_crash.hpp"

namespace vellomire::crash {
namespace {

constexpr std::size_t kMaxFrames = 128;
constexpr std::size_t kNumSignals = std::size(kFatalSignals);

// Everything the handler needs, prepared at installation: inside the handler only
// async-signal-safe calls run, so nothing is allocated or formatted with the usual tools there.
struct HandlerState {
  char folder[4096] = {};
  char header[4096] = {};  // the key lines after "signal" and "time"
  std::size_t header_size = 0;
  struct sigaction previous[kNumSignals] = {};
  void* frames[kMaxFrames + 1] = {};
  char copy_buffer[4096] = {};
  stack_t previous_alt_stack = {};
};

HandlerState g_state;
std::atomic<bool> g_installed{false};
std::atomic<bool> g_reported{false};
std::atomic_flag g_in_handler = ATOMIC_FLAG_INIT;
// Touched inside the handler: only atomics that never take a lock are safe there.
static_assert(std::atomic<bool>::is_always_lock_free);
// A stack overflow leaves no room on the faulting stack: the handler of the main thread runs on
// this one.
alignas(16) char g_alt_stack[64 * 1024];

// A small writer over a raw descriptor; write(2) only.
struct RawOut {
  int fd;
  void bytes(const char* data, std::size_t size) const {
    while (size > 0) {
      ssize_t n = ::write(fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  void text(const char* s) const { bytes(s, std::strlen(s)); }
  void decimal(unsigned long long value) const {
    char digits[24];
    std::size_t i = sizeof digits;
    do {
      digits[--i] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    bytes(digits + i, sizeof digits - i);
  }
  void hex(std::uintptr_t value) const {
    char digits[2 + 2 * sizeof value];
    std::size_t i = sizeof digits;
    do {
      digits[--i] = "0123456789abcdef"[value & 0xf];
      value >>= 4;
    } while (value != 0);
    digits[--i] = 'x';
    digits[--i] = '0';
    bytes(digits + i, sizeof digits - i);
  }
};

// Appends to a fixed buffer; false when it would not fit.
bool append(char* buffer, std::size_t capacity, std::size_t& used, const char* text) {
  std::size_t n = std::strlen(text);
  if (used + n >= capacity) return false;
  std::memcpy(buffer + used, text, n);
  used += n;
  buffer[used] = '\0';
  return true;
}

// "<folder>/<seconds>-<pid>.crash" into `out`, with ".partial" when `partial`.
bool report_path(char* out, std::size_t capacity, long long seconds, long pid, bool partial) {
  std::size_t used = 0;
  char number[24];
  auto decimal = [&](unsigned long long value) {
    std::size_t i = sizeof number - 1;
    number[i] = '\0';
    do {
      number[--i] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    return append(out, capacity, used, number + i);
  };
  return append(out, capacity, used, g_state.folder) && append(out, capacity, used, "/") &&
         decimal(static_cast<unsigned long long>(seconds)) && append(out, capacity, used, "-") &&
         decimal(static_cast<unsigned long long>(pid)) && append(out, capacity, used, ".crash") &&
         (!partial || append(out, capacity, used, ".partial"));
}

void copy_memory_map(const RawOut& out) {
  int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return;
  for (;;) {
    ssize_t n = ::read(maps, g_state.copy_buffer, sizeof g_state.copy_buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.bytes(g_state.copy_buffer, static_cast<std::size_t>(n));
  }
  ::close(maps);
}

// The handler's own frames and the kernel's signal trampoline lie above the interrupted code:
// this function, on_fatal_signal, the trampoline. Neither function is inlined, so the count holds.
constexpr std::size_t kHandlerFrames = 3;

__attribute__((noinline)) void write_report(int signo) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long pid = static_cast<long>(::getpid());
  char partial[4200];
  char final_path[4200];
  if (!report_path(partial, sizeof partial, now.tv_sec, pid, true) ||
      !report_path(final_path, sizeof final_path, now.tv_sec, pid, false))
    return;
  int fd = ::open(partial, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const RawOut out{fd};
  out.bytes(kSavedCrashMagic.data(), kSavedCrashMagic.size());
  out.text("\nsignal ");
  out.decimal(static_cast<unsigned long long>(signo));
  out.text("\ntime ");
  out.decimal(static_cast<unsigned long long>(now.tv_sec));
  out.text("\n");
  out.bytes(g_state.header, g_state.header_size);
  out.text("frames\n");
  const std::size_t count =
      boost::stacktrace::safe_dump_to(kHandlerFrames, g_state.frames, sizeof g_state.frames);
  for (std::size_t i = 0; i < count && g_state.frames[i]; ++i) {
    out.hex(reinterpret_cast<std::uintptr_t>(g_state.frames[i]));
    out.text("\n");
  }
  out.text("maps\n");
  copy_memory_map(out);
  ::close(fd);
  // Only a finished report carries the name the next start looks for.
  ::rename(partial, final_path);
}

__attribute__((noinline)) void on_fatal_signal(int signo, siginfo_t*, void*) {
  // A second fatal signal, from another thread or from within this handler, does not wait.
  if (!g_in_handler.test_and_set() && !g_reported.exchange(true)) write_report(signo);
  // Die of the signal itself, so that the parent and the server see how the app ended: with the
  // default action back, a fault happens again when the handler returns, and a signal sent from
  // outside is raised again and delivered then.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signo, &fallback, nullptr);
  ::raise(signo);
}

Result<> make_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("cannot create " + folder.string() + ": " + ec.message());
  ::chmod(folder.c_str(), 0700);
  return {};
}

std::string one_line(const std::string& value) {
  std::string out;
  for (char c : value) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

}  // namespace

Result<std::unique_ptr<FatalSignalCatcher>> FatalSignalCatcher::install(
    const std::filesystem::path& folder, const std::string& release, const std::string& environment,
    const SystemInfo& system) {
  if (g_installed.exchange(true)) return fail("fatal signals are caught already");
  if (auto made = make_private_folder(folder); !made) {
    g_installed = false;
    return fail(made.error());
  }
  const std::string path = folder.string();
  if (path.size() >= sizeof g_state.folder) {
    g_installed = false;
    return fail("crash report folder path is too long");
  }
  std::memcpy(g_state.folder, path.c_str(), path.size() + 1);

  std::string header;
  for (const auto& [key, value] : {std::pair<const char*, const std::string&>{"release", release},
                                   {"environment", environment},
                                   {"os_name", system.os_name},
                                   {"os_version", system.os_version},
                                   {"kernel_version", system.kernel_version},
                                   {"arch", system.arch}})
    header += std::string(key) + " " + one_line(value) + "\n";
  header.resize(std::min(header.size(), sizeof g_state.header));
  std::memcpy(g_state.header, header.data(), header.size());
  g_state.header_size = header.size();

  // The unwinder loads and sets itself up on first use; that must not happen inside a handler.
  (void)boost::stacktrace::safe_dump_to(g_state.frames, sizeof g_state.frames);

  stack_t alt{};
  alt.ss_sp = g_alt_stack;
  alt.ss_size = sizeof g_alt_stack;
  ::sigaltstack(&alt, &g_state.previous_alt_stack);

  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kNumSignals; ++i)
    ::sigaction(kFatalSignals[i], &action, &g_state.previous[i]);
  return std::unique_ptr<FatalSignalCatcher>(new FatalSignalCatcher());
}

FatalSignalCatcher::~FatalSignalCatcher() {
  for (std::size_t i = 0; i < kNumSignals; ++i)
    ::sigaction(kFatalSignals[i], &g_state.previous[i], nullptr);
  ::sigaltstack(&g_state.previous_alt_stack, nullptr);
  g_installed = false;
}

void clear_fatal_failure_mark() {
  g_reported = false;
}

bool mark_fatal_failure_reported() {
  return !g_reported.exchange(true);
}

}  // namespace vellomire::crash
