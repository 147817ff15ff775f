/*
 * Starts a child with posix_spawn, connects its standard streams to pipes according to the Stdout
 * mode, and collects its output on a reader thread. The reader appends to out_ and err_ under
 * mutex_ and signals changed_. wait, wait_for_stdout and wait_for_stderr sleep on changed_, and
 * wait reaps the child by polling waitpid. The destructor kills a child that has not been reaped
 * and joins the reader. Free helpers run a command to its end, list a process's children from
 * /proc, and reap a child within a deadline.
 */
#include "support/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "support/stalled_pipe.hpp"

extern char** environ;

namespace vellomire::test {
namespace {

// Starts from this process's environment: a change with a value sets or replaces a variable, and
// one without a value removes it. The result is ordered by name, as the std::map gives it.
std::vector<std::string> merged_environment(const EnvChanges& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

Subprocess::Subprocess(const std::vector<std::string>& argv, const EnvChanges& env,
                       Stdout stdout_mode) {
  // The pipes are close-on-exec, and dup2 clears that flag on the copies placed at 0, 1 and 2, so
  // only those reach the program.
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC) || ::pipe2(in_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_mode == Stdout::AllClosed) {
    // In AllClosed mode the child starts with no standard streams at all.
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
  } else {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    if (stdout_mode == Stdout::DevFull)
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
    else
      posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  }
  // Filled before the spawn, so the child's first write to standard output blocks; the read end is
  // kept open but never read.
  if (stdout_mode == Stdout::Stalled) fill_pipe(out_pipe[1]);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto env_strings = merged_environment(env);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // posix_spawn does not search PATH, so argv[0] must be a path, such as find_program returns.
  int rc = posix_spawn(&pid_, argv.at(0).c_str(), &actions, nullptr, args.data(), envp.data());
  // The parent then drops its copies of the write ends, so the reader sees end of file once the
  // child and its descendants close theirs.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(in_pipe[0]);
  ::close(in_pipe[1]);  // standard input sees end of file
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  }
  // Only Collected passes the stdout read end to the reader. Stalled keeps it open but unread, and
  // the other modes close it, so the reader watches standard error alone.
  int out_read = out_pipe[0];
  if (stdout_mode == Stdout::Stalled) {
    stalled_reader_ = out_read;
    out_read = -1;
  } else if (stdout_mode != Stdout::Collected) {
    ::close(out_read);
    out_read = -1;
  }
  // poll ignores a descriptor of -1, so the reader watches only the streams that were passed in.
  reader_ = std::thread([this, o = out_read, e = err_pipe[0]] { read_loop(o, e); });
}

Subprocess::~Subprocess() {
  // The child is killed and waited for only if it has not been reaped yet. The join that follows
  // can still block while a descendant keeps a pipe open.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(30));
  }
  if (reader_.joinable()) reader_.join();
  if (stalled_reader_ >= 0) ::close(stalled_reader_);
}

void Subprocess::read_loop(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = (out_fd >= 0 ? 1 : 0) + (err_fd >= 0 ? 1 : 0);
  char buffer[4096];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A stream that only reports POLLHUP is still read; the read returns 0 and that stream is
      // closed.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      std::lock_guard lock(mutex_);
      (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  streams_closed_ = true;
  changed_.notify_all();
}

void Subprocess::send_signal(int signo) const {
  ::kill(pid_, signo);
}

std::optional<int> Subprocess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A child killed by a signal reports 128 plus the signal number, so SIGKILL gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // The deadline is checked after each reaping attempt, so even a zero time-out reaps a child
    // that has already exited.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Let the reader collect what the child wrote last (grandchildren may keep the pipes open).
  std::unique_lock lock(mutex_);
  // After at most five seconds the status is returned, even if the output streams are still open.
  changed_.wait_for(lock, std::chrono::seconds(5), [&] { return streams_closed_; });
  return status_;
}

bool Subprocess::wait_for_stdout(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Everything collected so far is searched, so output written before the call also counts.
  return changed_.wait_for(lock, timeout, [&] { return out_.find(needle) != std::string::npos; });
}

bool Subprocess::wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return err_.find(needle) != std::string::npos; });
}

std::string Subprocess::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Subprocess::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

Finished run_to_end(const std::vector<std::string>& argv, const EnvChanges& env,
                    std::chrono::milliseconds timeout) {
  Subprocess p(argv, env);
  auto status = p.wait(timeout);
  // -1 when the child did not end in time; leaving this scope then kills it.
  return Finished{status.value_or(-1), p.out(), p.err()};
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  // Only numeric entries in /proc are processes; one that ends during the scan gives an empty stat
  // and is skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    const auto close = stat.rfind(')');
    // After ") " come the state and then the parent pid: "1234 (my (app)) S 1200 ..." gives state
    // S and parent 1200.
    if (close == std::string::npos || close + 2 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

std::optional<int> reap_child_within(pid_t child, std::chrono::milliseconds timeout) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  bool ended = pidfd < 0;  // gone already: there is only the reaping left
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    // A pidfd becomes readable when the process ends, so poll returns 1 only if the child ended
    // within the time-out.
    ended = ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
    ::close(pidfd);
  }
  // A child still running at the deadline is killed, then reaped below so it does not linger as a
  // zombie.
  if (!ended) ::kill(child, SIGKILL);
  int status = 0;
  pid_t reaped = 0;
  while ((reaped = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  // nullopt when the child had to be killed or waitpid reaped nothing; otherwise the raw wait
  // status, which is read with WIFEXITED and the like.
  if (!ended || reaped != child) return std::nullopt;
  return status;
}

}  // namespace vellomire::test
