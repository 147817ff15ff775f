#pragma once
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vellomire::test {

// Variables to set (a value) or remove (none) on top of this process's environment.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// A child process with its standard output and error collected by a reader thread.
// The destructor kills a child that still runs and reaps it.
class Subprocess {
 public:
  // Collected: standard output is read like standard error. Unread: nobody ever reads it; the
  // pipe's reading end is closed before the child runs, so its writes fail with EPIPE.
  // Stalled: the reader stays but never reads, and the pipe is full from the start. DevFull:
  // /dev/full, where every write fails with ENOSPC. AllClosed: standard input, output and error
  // are all closed in the child.
  enum class Stdout { Collected, Unread, Stalled, DevFull, AllClosed };

  Subprocess(const std::vector<std::string>& argv, const EnvChanges& env,
             Stdout stdout_mode = Stdout::Collected);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  void send_signal(int signo) const;
  // Exit status, or 128 + signal number; none when the timeout passed first.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Waits until standard output (or error) contains `needle`.
  bool wait_for_stdout(const std::string& needle, std::chrono::milliseconds timeout);
  bool wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout);
  [[nodiscard]] std::string out() const;
  [[nodiscard]] std::string err() const;

 private:
  void read_loop(int out_fd, int err_fd);

  pid_t pid_ = -1;
  int stalled_reader_ = -1;  // kept open, never read
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool streams_closed_ = false;
  std::thread reader_;
};

struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs to the end (killed after `timeout`).
Finished run_to_end(const std::vector<std::string>& argv, const EnvChanges& env,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Processes whose parent is `parent`, read from /proc.
std::vector<pid_t> children_of(pid_t parent);

// Waits until `child` (ours, or adopted as a subreaper) ends and reaps it; its wait status, or
// none when it still ran after `timeout`, in which case it is killed and reaped.
std::optional<int> reap_child_within(pid_t child, std::chrono::milliseconds timeout);

}  // namespace vellomire::test
