#include "platform/launcher_entry_xdg.hpp"

#include "core/prefs/pref_file.hpp"
#include "platform/atomic_file.hpp"
#include "platform/login_items_xdg.hpp"

namespace vellomire::platform::xdg {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kEntryMode = 0644;
// Desktop entries are a few hundred bytes; a larger file is not one this app wrote.
constexpr std::size_t kMaxEntrySize = 64 * 1024;

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The escapes of a string value (\s \n \t \r \\), undone.
std::string unescaped(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += value[i];
    }
  }
  return out;
}

struct ExistingEntry {
  bool present = false;
  std::string text;
};

Result<ExistingEntry> read_entry(const fs::path& path) {
  auto content = prefs::read_small_file(path, kMaxEntrySize);
  if (content) return ExistingEntry{true, std::move(*content)};
  if (content.error().missing) return ExistingEntry{};
  return fail(path.string() + ": " + content.error().message);
}

}  // namespace

std::optional<fs::path> launcher_entry_path(const UserEnvironment& env,
                                            const std::string& identifier) {
  auto base = xdg::data_base(env);
  if (!base) return std::nullopt;
  return *base / "applications" / (identifier + ".desktop");
}

Result<std::string> launcher_entry_text(const fs::path& executable, const fs::path& icon) {
  // The start-at-login entry's lines (Exec through `env` where the path holds a %, which GLib
  // would otherwise not find), plus what a launcher shows.
  auto entry = autostart_entry_text(executable, icon);
  if (!entry) return fail(entry.error());
  return *entry + "Categories=Utility;\nTerminal=false\n";
}

std::optional<std::string> entry_value(std::string_view text, std::string_view key) {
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
    if (trim(line.substr(0, eq)) == key) return unescaped(trim(line.substr(eq + 1)));
  }
  return std::nullopt;
}

Result<EntriesRefreshed> refresh_desktop_entries(const UserEnvironment& env,
                                                 const std::string& identifier,
                                                 const fs::path& executable) {
  EntriesRefreshed done;
  const fs::path icon = bundle_icon(executable);

  auto launcher = launcher_entry_path(env, identifier);
  if (!launcher) return fail("no home folder to keep the launcher entry in");
  auto existing = read_entry(*launcher);
  // An entry that cannot be read as ours is replaced like a missing one.
  if (!existing || !existing->present ||
      entry_value(existing->text, "TryExec") != executable.string()) {
    auto text = launcher_entry_text(executable, icon);
    if (!text) return fail(text.error());
    if (auto written = write_file_atomically(*launcher, *text, kEntryMode); !written)
      return fail(launcher->string() + ": " + written.error());
    done.launcher = true;
  }

  auto base = xdg::config_base(env);
  if (!base) return done;
  const fs::path autostart = *base / "autostart" / (identifier + ".desktop");
  auto entry = read_entry(autostart);
  if (!entry) return fail(entry.error());
  if (!entry->present) return done;
  const auto started = entry_value(entry->text, "TryExec");
  // Only an entry that starts this app (an executable of this name) follows the bundle.
  if (!started || fs::path(*started).filename() != executable.filename() ||
      *started == executable.string())
    return done;
  auto text = autostart_entry_text(executable, icon);
  if (!text) return fail(text.error());
  // Switched off in the desktop's settings stays switched off.
  if (entry_value(entry->text, "Hidden") == "true") *text += "Hidden=true\n";
  if (auto written = write_file_atomically(autostart, *text, kEntryMode); !written)
    return fail(autostart.string() + ": " + written.error());
  done.autostart = true;
  return done;
}

}  // namespace vellomire::platform::xdg
