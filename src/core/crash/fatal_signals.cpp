#include "core/crash/fatal_signals.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <boost/stacktrace/safe_dump_to.hpp>
#include <cerrno>
#include <cstring>

#include "core/crash/modules.hpp"
#include "core/crash/report_folder.hpp"
#include "core/crash/saved_crash.hpp"

namespace vellomire::crash {
namespace {

constexpr std::size_t kMaxFrames = 128;
constexpr std::size_t kNumSignals = std::size(kFatalSignals);
// An object maps a handful of ranges (headers, code, constants, data, padding).
constexpr std::size_t kMaxRangesPerObject = 16;
// The map's lines are looked at up to this length: the fields before the path fit well within.
constexpr std::size_t kMaxMapLine = 512;

// An object of the crashed process as its memory map shows it: consecutive mappings of one file.
struct ObjectSpan {
  std::uintptr_t base = 0;
  MemoryRange ranges[kMaxRangesPerObject] = {};
  std::size_t range_count = 0;
  char device[16] = {};
  std::uint64_t inode = 0;
  bool has_start = false;  // only a run that maps the file's start is an object
  bool has_frame = false;
};

// Everything the handler needs, prepared at installation: inside the handler only
// async-signal-safe calls run, so nothing is allocated or formatted with the usual tools there.
struct HandlerState {
  int folder_fd = -1;      // every report file is made relative to it, never through a path
  char header[4096] = {};  // the key lines after "signal" and "time"
  std::size_t header_size = 0;
  struct sigaction previous[kNumSignals] = {};
  void* frames[kMaxFrames + 1] = {};
  std::size_t frame_count = 0;
  char copy_buffer[4096] = {};
  // The memory map is read once: copied into the report and, line by line, searched for the
  // objects that hold frames.
  char line[kMaxMapLine] = {};
  std::size_t line_size = 0;
  ObjectSpan current;
  bool have_current = false;
  ObjectSpan objects[kMaxFrames];
  std::size_t object_count = 0;
  unsigned char build_id[kMaxBuildIdBytes] = {};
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

// "<seconds>-<pid>.crash" into `out`, with ".partial" when `partial`.
bool report_name(char* out, std::size_t capacity, long long seconds, long pid, bool partial) {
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
  out[0] = '\0';
  return decimal(static_cast<unsigned long long>(seconds)) && append(out, capacity, used, "-") &&
         decimal(static_cast<unsigned long long>(pid)) && append(out, capacity, used, ".crash") &&
         (!partial || append(out, capacity, used, ".partial"));
}

// Reads a hexadecimal or decimal number at `text[at]`, moving `at` past it.
bool read_number(const char* text, std::size_t size, std::size_t& at, unsigned base,
                 std::uint64_t& value) {
  const std::size_t first = at;
  value = 0;
  for (; at < size; ++at) {
    const char c = text[at];
    unsigned digit = 0;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else
      break;
    value = value * base + digit;
  }
  return at > first;
}

bool skip_spaces(const char* text, std::size_t size, std::size_t& at) {
  const std::size_t first = at;
  while (at < size && text[at] == ' ') ++at;
  return at > first;
}

void finish_object() {
  if (g_state.have_current && g_state.current.has_start && g_state.current.has_frame &&
      g_state.object_count < kMaxFrames)
    g_state.objects[g_state.object_count++] = g_state.current;
  g_state.have_current = false;
}

// "start-end perms offset dev inode   path": notes which object the line belongs to.
void take_map_line(const char* text, std::size_t size) {
  std::size_t at = 0;
  std::uint64_t start = 0, end = 0, offset = 0, inode = 0;
  if (!read_number(text, size, at, 16, start) || at >= size || text[at++] != '-' ||
      !read_number(text, size, at, 16, end) || !skip_spaces(text, size, at) || at >= size)
    return finish_object();
  const bool readable = text[at] == 'r';
  while (at < size && text[at] != ' ') ++at;
  if (!skip_spaces(text, size, at) || !read_number(text, size, at, 16, offset) ||
      !skip_spaces(text, size, at))
    return finish_object();
  const std::size_t device_at = at;
  while (at < size && text[at] != ' ') ++at;
  const std::size_t device_size = at - device_at;
  if (device_size == 0 || device_size >= sizeof g_state.current.device ||
      !skip_spaces(text, size, at) || !read_number(text, size, at, 10, inode) || inode == 0 ||
      end <= start)
    return finish_object();

  ObjectSpan& object = g_state.current;
  const bool same = g_state.have_current && object.inode == inode &&
                    std::strncmp(object.device, text + device_at, device_size) == 0 &&
                    object.device[device_size] == '\0';
  if (!same) {
    finish_object();
    object = ObjectSpan{};
    std::memcpy(object.device, text + device_at, device_size);
    object.inode = inode;
    g_state.have_current = true;
  }
  if (offset == 0 && !object.has_start) {
    object.base = static_cast<std::uintptr_t>(start);
    object.has_start = true;
  }
  if (object.range_count < kMaxRangesPerObject)
    object.ranges[object.range_count++] =
        MemoryRange{static_cast<std::uintptr_t>(start), static_cast<std::uintptr_t>(end), readable};
  for (std::size_t i = 0; i < g_state.frame_count; ++i) {
    const auto address = reinterpret_cast<std::uintptr_t>(g_state.frames[i]);
    if (address >= start && address < end) object.has_frame = true;
  }
}

void copy_memory_map(const RawOut& out) {
  g_state.line_size = 0;
  g_state.have_current = false;
  g_state.object_count = 0;
  int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return;
  for (;;) {
    ssize_t n = ::read(maps, g_state.copy_buffer, sizeof g_state.copy_buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.bytes(g_state.copy_buffer, static_cast<std::size_t>(n));
    for (ssize_t i = 0; i < n; ++i) {
      const char c = g_state.copy_buffer[i];
      if (c == '\n') {
        take_map_line(g_state.line, g_state.line_size);
        g_state.line_size = 0;
      } else if (g_state.line_size < sizeof g_state.line) {
        g_state.line[g_state.line_size++] = c;
      }
    }
  }
  ::close(maps);
  finish_object();
}

// The build ids of the objects that hold frames, read from the crashed process's memory where
// its map says it is readable.
void write_images(const RawOut& out) {
  out.text("images\n");
  for (std::size_t i = 0; i < g_state.object_count; ++i) {
    const ObjectSpan& object = g_state.objects[i];
    const std::size_t n = elf_build_id(object.base, object.ranges, object.range_count,
                                       g_state.build_id, sizeof g_state.build_id);
    if (n == 0) continue;
    out.hex(object.base);
    out.text(" ");
    for (std::size_t b = 0; b < n; ++b) {
      const char digits[2] = {"0123456789abcdef"[g_state.build_id[b] >> 4],
                              "0123456789abcdef"[g_state.build_id[b] & 0xf]};
      out.bytes(digits, 2);
    }
    out.text("\n");
  }
}

// The handler's own frames and the kernel's signal trampoline lie above the interrupted code:
// this function, on_fatal_signal, the trampoline. Neither function is inlined, so the count holds.
constexpr std::size_t kHandlerFrames = 3;

__attribute__((noinline)) void write_report(int signo) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long pid = static_cast<long>(::getpid());
  char partial[64];
  char final_name[64];
  if (!report_name(partial, sizeof partial, now.tv_sec, pid, true) ||
      !report_name(final_name, sizeof final_name, now.tv_sec, pid, false))
    return;
  int fd = ::openat(g_state.folder_fd, partial,
                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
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
  g_state.frame_count = 0;
  for (std::size_t i = 0; i < count && g_state.frames[i]; ++i) {
    out.hex(reinterpret_cast<std::uintptr_t>(g_state.frames[i]));
    out.text("\n");
    g_state.frame_count = i + 1;
  }
  out.text("maps\n");
  copy_memory_map(out);
  // Only a finished report carries the name the next start looks for. The build ids come after:
  // they are the one part read from the crashed process's memory, and a fault there must still
  // leave the report.
  ::renameat(g_state.folder_fd, partial, g_state.folder_fd, final_name);
  write_images(out);
  ::close(fd);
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

std::string one_line(const std::string& value) {
  std::string out;
  for (char c : value) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

}  // namespace

Result<std::unique_ptr<FatalSignalCatcher>> FatalSignalCatcher::install(
    const std::filesystem::path& folder, const std::string& release, const std::string& environment,
    const SystemInfo& system, const std::string& app_version, const std::string& bundle) {
  if (g_installed.exchange(true)) return fail("fatal signals are caught already");
  auto opened = open_report_folder(folder, true);
  if (!opened) {
    g_installed = false;
    return fail(opened.error());
  }
  g_state.folder_fd = opened->release();

  std::string header;
  for (const auto& [key, value] : {std::pair<const char*, const std::string&>{"release", release},
                                   {"environment", environment},
                                   {"version", app_version},
                                   {"bundle", bundle},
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
  ::close(g_state.folder_fd);
  g_state.folder_fd = -1;
  g_installed = false;
}

void clear_fatal_failure_mark() {
  g_reported = false;
}

bool mark_fatal_failure_reported() {
  return !g_reported.exchange(true);
}

}  // namespace vellomire::crash
