#include "platform/login_items_xdg.hpp"

#include <string_view>

#include "core/prefs/pref_file.hpp"
#include "core/text/text.hpp"
#include "platform/atomic_file.hpp"

namespace vellomire::platform::xdg {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kEntryMode = 0644;
// Desktop entries are a few hundred bytes; a larger file is not one this app wrote.
constexpr std::size_t kMaxEntrySize = 64 * 1024;

Result<fs::path> known(const std::optional<fs::path>& path) {
  if (!path) return fail("no home folder to keep the autostart entry in");
  return *path;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// An entry the user switched off in the desktop's settings stays in place with Hidden=true.
bool hidden(std::string_view text) {
  bool main_group = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.starts_with('[')) {
      main_group = line == "[Desktop Entry]";
      continue;
    }
    const auto eq = line.find('=');
    if (!main_group || eq == std::string_view::npos) continue;
    if (trim(line.substr(0, eq)) == "Hidden") return trim(line.substr(eq + 1)) == "true";
  }
  return false;
}

}  // namespace

Result<std::string> string_value(const std::string& text) {
  if (!text::is_valid_utf8(text))
    return fail("the executable's path is not valid UTF-8, which an autostart entry requires");
  std::string value;
  for (char c : text) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          return fail(
              "the executable's path holds a control character, which an autostart entry cannot "
              "carry");
        value += c;
    }
  }
  // Readers drop leading blanks of a value.
  if (value.starts_with(' ')) value.replace(0, 1, "\\s");
  return value;
}

Result<std::string> exec_argument(const std::string& executable) {
  if (!text::is_valid_utf8(executable))
    return fail("the executable's path is not valid UTF-8, which an autostart entry requires");
  // Quoted as a whole, with the four characters that stay special inside quotes escaped.
  std::string quoted = "\"";
  for (char c : executable) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A lone % would start a field code.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // Then the escapes of every string value, which a reader undoes first.
  return string_value(quoted);
}

Result<std::string> exec_value(const std::string& executable) {
  auto argument = exec_argument(executable);
  if (!argument) return argument;
  if (executable.find('%') == std::string::npos) return argument;
  // GLib looks the program up on disk before it undoes "%%", finds no ".../100%%/..." and takes
  // the entry for one whose program is not installed. `env` is found on PATH, and gets the path
  // with "%" restored. It would take a path holding "=" for a variable to set, though.
  if (executable.find('=') != std::string::npos)
    return fail("the executable's path holds both % and =, which an autostart entry cannot start");
  return "env " + *argument;
}

fs::path bundle_icon(const fs::path& executable) {
  return executable.parent_path() / "icons" / "128x128.png";
}

Result<std::string> autostart_entry_text(const fs::path& executable, const fs::path& icon) {
  auto exec = exec_value(executable.string());
  if (!exec) return fail(exec.error());
  // TryExec and Icon are plain strings, not command lines: the same path without the quoting
  // of Exec (a quote there would be taken as part of the file name, and the session would skip
  // the entry as not installed).
  auto try_exec = string_value(executable.string());
  if (!try_exec) return fail(try_exec.error());
  auto icon_value = string_value(icon.string());
  if (!icon_value) return fail(icon_value.error());
  return "[Desktop Entry]\nType=Application\nName=Vellomire\n"
         "Comment=Keeps the Vellomire server running and opens its web interface\nIcon=" +
         *icon_value + "\nTryExec=" + *try_exec + "\nExec=" + *exec + "\n";
}

AutostartEntry::AutostartEntry(const UserEnvironment& env, const std::string& identifier,
                               fs::path executable)
    : executable_(std::move(executable)) {
  if (auto base = xdg::config_base(env)) path_ = *base / "autostart" / (identifier + ".desktop");
}

Result<bool> AutostartEntry::is_enabled() {
  auto path = known(path_);
  if (!path) return fail(path.error());
  auto exists = file_exists(*path);
  if (!exists || !*exists) return exists;
  // Another program may have put anything in the entry's place: it is read without waiting and
  // only as a small regular file. What cannot be read so (a FIFO, a device, a folder, a huge
  // file) starts nothing at login, and counts as no entry; enabling replaces it.
  auto text = prefs::read_small_file(*path, kMaxEntrySize);
  if (!text) return false;
  return !hidden(*text);
}

Result<> AutostartEntry::enable() {
  auto path = known(path_);
  if (!path) return fail(path.error());
  auto text = autostart_entry_text(executable_, bundle_icon(executable_));
  if (!text) return fail(text.error());
  return write_file_atomically(*path, *text, kEntryMode);
}

Result<> AutostartEntry::disable() {
  auto path = known(path_);
  if (!path) return fail(path.error());
  return remove_file(*path);
}

}  // namespace vellomire::platform::xdg
