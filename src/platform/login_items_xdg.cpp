#include "platform/login_items_xdg.hpp"

#include <fstream>
#include <string_view>

#include "platform/atomic_file.hpp"
#include "platform/text_checks.hpp"

namespace vellomire::platform::xdg {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kEntryMode = 0644;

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
bool hidden(const fs::path& path) {
  std::ifstream in(path);
  std::string raw;
  bool main_group = false;
  while (std::getline(in, raw)) {
    const auto line = trim(raw);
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

Result<std::string> exec_argument(const std::string& executable) {
  if (!is_valid_utf8(executable))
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
  std::string value;
  for (char c : quoted) {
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
  return value;
}

Result<std::string> autostart_entry_text(const fs::path& executable) {
  auto exec = exec_argument(executable.string());
  if (!exec) return fail(exec.error());
  return "[Desktop Entry]\nType=Application\nName=Vellomire\nExec=" + *exec + "\n";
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
  return !hidden(*path);
}

Result<> AutostartEntry::enable() {
  auto path = known(path_);
  if (!path) return fail(path.error());
  auto text = autostart_entry_text(executable_);
  if (!text) return fail(text.error());
  return write_file_atomically(*path, *text, kEntryMode);
}

Result<> AutostartEntry::disable() {
  auto path = known(path_);
  if (!path) return fail(path.error());
  return remove_file(*path);
}

}  // namespace vellomire::platform::xdg
