#include "platform/url_opener.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "platform/spawn_own_group.hpp"

extern char** environ;

namespace vellomire::platform {
namespace {

bool executable_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The first executable file of that name in a folder of PATH.
std::optional<std::filesystem::path> find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view folders(path);
  while (!folders.empty()) {
    const auto colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    folders = colon == std::string_view::npos ? std::string_view{} : folders.substr(colon + 1);
    // Only absolute folders: an empty or relative entry would depend on the current folder.
    if (folder.empty() || folder.front() != '/') continue;
    auto candidate = std::filesystem::path(folder) / program;
    if (executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

bool scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool url_char(char c) {
  if (c <= ' ' || c >= 0x7f) return false;
  constexpr std::string_view kNever = "\"<>\\^`{|}";
  return kNever.find(c) == std::string_view::npos;
}

constexpr std::string_view kTokenVariable = "XDG_ACTIVATION_TOKEN";
constexpr std::string_view kStartupIdVariable = "DESKTOP_STARTUP_ID";

bool names_variable(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

}  // namespace

std::vector<std::string> launch_environment(char** base, const std::optional<std::string>& token,
                                            bool x11) {
  std::vector<std::string> environment;
  for (char** entry = base; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    if (names_variable(text, kTokenVariable) || names_variable(text, kStartupIdVariable)) continue;
    environment.emplace_back(text);
  }
  if (token) {
    environment.push_back(std::string(kTokenVariable) + "=" + *token);
    if (x11) environment.push_back(std::string(kStartupIdVariable) + "=" + *token);
  }
  return environment;
}

bool strict_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  if (!std::isalpha(static_cast<unsigned char>(url.front()))) return false;
  for (char c : url.substr(0, colon))
    if (!scheme_char(c)) return false;
  for (std::size_t i = colon + 1; i < url.size(); ++i) {
    if (!url_char(url[i])) return false;
    if (url[i] != '%') continue;
    if (i + 2 >= url.size() || !std::isxdigit(static_cast<unsigned char>(url[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(url[i + 2])))
      return false;
  }
  return true;
}

Result<> CommandUrlOpener::open(const std::string& url) {
  if (!strict_url(url)) return fail("not a valid URL: " + url);
  const auto program = find_on_path(program_);
  if (!program) return fail(program_ + " was not found on PATH");

  const std::string path = program->string();
  // Taken now, when a start follows: whether or not it succeeds, the token was meant for it.
  auto environment = launch_environment(environ, tokens_ ? tokens_->take() : std::nullopt, x11_);
  // Its own process group, so signals aimed at this app's group spare the browser.
  auto started = spawn_in_own_group(path, {path, url}, /*stdin_from_null=*/true, &environment);
  if (!started) return fail("could not start " + path + ": " + std::strerror(started.error()));
  const pid_t pid = *started;
  // The opener may run as long as it likes, beyond this app's life; its end is collected aside
  // so that it leaves no zombie behind.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::unique_ptr<desktop::UrlOpener> make_url_opener(desktop::ActivationTokenSlot* tokens,
                                                    bool x11) {
#if defined(__APPLE__)
  return std::make_unique<CommandUrlOpener>("open", tokens, x11);
#else
  return std::make_unique<CommandUrlOpener>("xdg-open", tokens, x11);
#endif
}

}  // namespace vellomire::platform
