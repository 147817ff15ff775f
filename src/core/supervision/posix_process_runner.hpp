#pragma once
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/services/process_runner.hpp"
#include "core/supervision/child_record.hpp"
#include "core/unique_fd.hpp"

namespace boost::asio {
class io_context;
}

namespace vellomire::supervision {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Starts executables of the bundle and delivers their events on `executor` (the runtime's). The
// child gets the inherited environment with the command's variables on top, a standard input
// pipe that nobody writes, no other descriptor of the app, and a process group of its own. What
// differs between systems (descriptor calls, how a child's end is seen, how a child is started:
// Boost.Process unless a variant launches it itself) is left to the variants in the platform
// layer.
class PosixProcessRunner : public ProcessRunner {
 public:
  PosixProcessRunner(boost::asio::any_io_executor executor, std::filesystem::path bundle_dir);
  ~PosixProcessRunner() override;
  PosixProcessRunner(const PosixProcessRunner&) = delete;
  PosixProcessRunner& operator=(const PosixProcessRunner&) = delete;

  Result<Command> bundle_command(std::string_view bundle_name) override;
  Result<SpawnedChild> spawn(const Command& command) override;

  // Between fork and exec in the child: closes the descriptors first..last (last may be
  // UINT_MAX). Must not allocate or take locks.
  virtual void close_descriptors(unsigned first, unsigned last) const noexcept = 0;

 protected:
  // Starts `program` with `in`, `out` and `err` as its standard descriptors and `env` (NAME=VALUE
  // entries) as its environment: the child's pid, or the system's text for why it did not start
  // (an exec that failed included, whose child is then reaped). The child leads a process group
  // of its own, has the default SIGPIPE action and no other descriptor of the app. This one forks
  // with Boost.Process; a variant may start children more cheaply.
  virtual Result<pid_t> launch(const std::filesystem::path& program,
                               const std::vector<std::string>& env, int in, int out, int err);
  // A pipe whose ends both close on exec.
  virtual Result<Pipe> make_pipe() const = 0;
  // Starts watching the end of a child that was just started and cannot have been reaped yet.
  virtual Result<std::unique_ptr<ChildExit>> watch_exit(pid_t pid) const = 0;

 private:
  Result<SpawnedChild> spawn_child(const Command& command);

  boost::asio::any_io_executor executor_;
  std::filesystem::path bundle_dir_;
  // Boost.Process tells the launching context about the fork. That must not be the runtime's
  // busy context, whose fork handling in the child would take locks that worker threads may
  // hold; an idle context of our own takes the notice instead.
  std::mutex launch_mutex_;
  std::unique_ptr<boost::asio::io_context> launch_context_;
};

// The inherited environment as NAME=VALUE entries, with `changes` set on top in order.
std::vector<std::string> merged_environment(
    const std::vector<std::pair<std::string, std::string>>& changes);

// A descriptor copy that closes on exec (F_DUPFD_CLOEXEC), or the system's error text.
Result<UniqueFd> duplicate_fd(int fd);

}  // namespace vellomire::supervision
