// A child for the runner's tests: what it does is chosen by PROBE_* variables, which the tests
// set on the command, so the runner's environment handling is exercised on the way.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace {

const char* env(const char* name) {
  return std::getenv(name);
}

void put(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void report_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  const int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != own) put(1, "fd " + std::to_string(fd) + "\n");
  }
  ::closedir(dir);
  put(1, "fds done\n");
}

void report_stdin() {
  struct stat st {};
  if (::fstat(0, &st) == 0 && S_ISFIFO(st.st_mode)) put(1, "stdin fifo\n");
  std::size_t total = 0;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  put(1, "stdin eof after " + std::to_string(total) + " bytes\n");
}

void report_env(std::string names) {
  std::size_t start = 0;
  while (start <= names.size()) {
    const std::size_t comma = names.find(',', start);
    const std::string name = names.substr(start, comma - start);
    const char* value = std::getenv(name.c_str());
    put(1, value ? "env " + name + "=" + value + "\n" : "env " + name + " unset\n");
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

}  // namespace

int main() {
  if (env("PROBE_ENV")) report_env(env("PROBE_ENV"));
  if (env("PROBE_FDS")) report_fds();
  if (env("PROBE_SIGPIPE")) {
    struct sigaction action {};
    ::sigaction(SIGPIPE, nullptr, &action);
    put(1, action.sa_handler == SIG_IGN ? "sigpipe ignored\n" : "sigpipe default\n");
  }
  if (const char* out = env("PROBE_OUT")) put(1, out);
  if (const char* err = env("PROBE_ERR")) put(2, err);
  if (env("PROBE_GRANDCHILD")) {
    // Keeps the output pipes open after this process has ended.
    const pid_t child = ::fork();
    if (child == 0) {
      ::sleep(600);
      ::_exit(0);
    }
    put(1, "grandchild " + std::to_string(child) + "\n");
  }
  if (env("PROBE_PGID"))
    put(1, ::getpgid(0) == ::getpid() ? "pgid is own pid\n" : "pgid is another\n");
  if (env("PROBE_DETACHED_HOLDER")) {
    // Keeps the output pipes open from a session of its own, out of this process's group.
    const pid_t holder = ::fork();
    if (holder == 0) {
      ::setsid();
      ::sleep(600);
      ::_exit(0);
    }
    put(1, "holder " + std::to_string(holder) + "\n");
  }
  if (const char* lines = env("PROBE_FLOOD")) {
    // Numbered lines, one write each as a server's logger makes them: every seventh on standard
    // error. Afterwards the file PROBE_FLOOD_DONE names is made, if any.
    const int count = std::atoi(lines);
    const std::string filler(64, 'f');
    for (int i = 0; i < count; ++i) {
      if (i % 7 == 6)
        put(2, "err " + std::to_string(i) + "\n");
      else
        put(1, "out " + std::to_string(i) + " " + filler + "\n");
    }
    if (const char* done = env("PROBE_FLOOD_DONE")) std::fclose(std::fopen(done, "w"));
  }
  if (env("PROBE_STDIN")) report_stdin();
  if (const char* ms = env("PROBE_SLEEP_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
  if (const char* sig = env("PROBE_SIGNAL")) {
    ::signal(std::atoi(sig), SIG_DFL);
    ::kill(::getpid(), std::atoi(sig));
    ::pause();
  }
  return env("PROBE_EXIT") ? std::atoi(env("PROBE_EXIT")) : 0;
}
