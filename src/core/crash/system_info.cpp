/*
 * Builds the crash report's system description from uname and /etc/os-release. read_system_info
 * gathers both, and system_info_from parses the text and passes every value through printable, so
 * any text can be fed to the pure part.
 */
#include "core/crash/system_info.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "core/unique_fd.hpp"

namespace vellomire::crash {
namespace {

constexpr std::size_t kMaxValue = 200;
constexpr std::size_t kMaxOsReleaseBytes = 64 * 1024;

// Cuts to kMaxValue bytes first, then turns control bytes and DEL into spaces, so a value is one
// line of at most 200 bytes.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, kMaxValue))
    out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  return out;
}

// KEY=value, KEY="value" or KEY='value'; backslash escapes inside double quotes.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Only the exact key followed by '=' matches, so NAMEX=1 or a bare NAME line is passed over;
    // the first match wins.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=')
      continue;
    std::string_view raw = line.substr(key.size() + 1);
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') &&
        raw.back() == raw.front()) {
      const char quote = raw.front();
      raw = raw.substr(1, raw.size() - 2);
      std::string value;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // A backslash inside double quotes is dropped and the next byte kept, so "1\"2" gives 1"2;
        // single quotes keep backslashes, and mismatched quotes leave the value as written.
        if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value += raw[i];
      }
      return value;
    }
    return std::string(raw);
  }
  return std::nullopt;
}

std::optional<std::string> read_os_release() {
  // O_NONBLOCK keeps open from waiting on a FIFO at that path; fstat then refuses anything but a
  // regular file.
  UniqueFd fd(::open("/etc/os-release", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text(kMaxOsReleaseBytes, '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    // End of file or a read error stops here; what came before is kept, and a file over 64 KiB is
    // used cut off.
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  text.resize(used);
  return text;
}

}  // namespace

SystemInfo system_info_from(const KernelInfo& kernel, std::optional<std::string_view> os_release) {
  SystemInfo info{printable(kernel.sysname), printable(kernel.release), printable(kernel.release),
                  printable(kernel.machine)};
  if (os_release) {
    auto name = os_release_value(*os_release, "NAME");
    auto version = os_release_value(*os_release, "VERSION_ID");
    // Name and version change only for a non-empty NAME; without VERSION_ID the version becomes
    // empty.
    if (name && !name->empty()) {
      info.os_name = printable(*name);
      info.os_version = version ? printable(*version) : std::string();
    }
  }
  return info;
}

SystemInfo read_system_info() {
  KernelInfo kernel;
  struct utsname names {};
  // If uname fails, the kernel fields stay empty and the report is built anyway.
  if (::uname(&names) == 0) kernel = {names.sysname, names.release, names.machine};
  auto os_release = read_os_release();
  return system_info_from(kernel,
                          os_release ? std::optional<std::string_view>(*os_release) : std::nullopt);
}

}  // namespace vellomire::crash
