#include "core/supervision/boost_process_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>
#include <cerrno>
#include <climits>
#include <csignal>
#include <exception>
#include <string>
#include <vector>

#include "core/os_error.hpp"
#include "core/supervision/child_events.hpp"
#include "core/supervision/pidfd_child.hpp"

extern char** environ;

namespace vellomire::supervision {
namespace {

namespace bp = boost::process::v2;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Both ends close on exec; the child's copies are made by dup2 onto 0, 1 and 2, which clears it.
Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Gives the child the default SIGPIPE action and closes every descriptor of the forked child except
// the ones the launcher keeps (0, 1, 2 and its pipe for reporting a failed exec). Boost 1.81's own
// pass skips the ranges between kept descriptors on Linux, which leaks whatever lies below that
// pipe. Runs between fork and exec, so it allocates nothing.
struct PrepareChildForExec {
  boost::system::error_code on_exec_setup(bp::posix::default_launcher& launcher,
                                          const bp::filesystem::path&, const char* const*) {
    // The app ignores SIGPIPE; an ignored signal would stay ignored across exec.
    ::signal(SIGPIPE, SIG_DFL);
    unsigned next = 0;
    for (;;) {
      unsigned lowest = UINT_MAX;
      for (int fd : launcher.fd_whitelist) {
        const auto kept = static_cast<unsigned>(fd);
        if (fd >= 0 && kept >= next && kept < lowest) lowest = kept;
      }
      if (lowest == UINT_MAX) break;
      if (lowest > next) close_range_or_each(next, lowest - 1);
      next = lowest + 1;
    }
    close_range_or_each(next, UINT_MAX);
    return {};
  }

  static void close_range_or_each(unsigned first, unsigned last) {
    if (::close_range(first, last, 0) == 0) return;
    const unsigned end = std::min(last, 65535u);
    for (unsigned fd = first; fd <= end; ++fd) ::close(static_cast<int>(fd));
  }
};

// A child that failed to exec has reported why and has nothing left to do; it is not left as a
// zombie. Its pid cannot have been reused, since nobody has reaped it yet.
void discard_failed_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::vector<std::string> merged_environment(
    const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  for (const auto& [name, value] : changes) {
    const std::string prefix = name + "=";
    bool replaced = false;
    for (auto it = entries.begin(); it != entries.end();) {
      if (!it->starts_with(prefix)) {
        ++it;
      } else if (!replaced) {
        *it = prefix + value;
        replaced = true;
        ++it;
      } else {
        it = entries.erase(it);
      }
    }
    if (!replaced) entries.push_back(prefix + value);
  }
  return entries;
}

BoostProcessRunner::BoostProcessRunner(boost::asio::any_io_executor executor,
                                       std::filesystem::path bundle_dir)
    : executor_(std::move(executor)),
      bundle_dir_(std::move(bundle_dir)),
      launch_context_(std::make_unique<boost::asio::io_context>()) {}

BoostProcessRunner::~BoostProcessRunner() = default;

Result<Command> BoostProcessRunner::bundle_command(std::string_view bundle_name) {
  // A name is a file of the bundle folder, never a path that leads out of it.
  if (bundle_name.empty() || bundle_name == "." || bundle_name == ".." ||
      bundle_name.find('/') != std::string_view::npos)
    return fail("invalid bundle executable name \"" + std::string(bundle_name) + "\"");
  Command command;
  command.program = bundle_dir_ / std::string(bundle_name);
  return command;
}

Result<SpawnedChild> BoostProcessRunner::spawn(const Command& command) {
  try {
    return spawn_child(command);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<SpawnedChild> BoostProcessRunner::spawn_child(const Command& command) {
  // Checked here so that the common failure is answered without a fork.
  if (::access(command.program.c_str(), X_OK) != 0) return fail(os_error_text(errno));

  auto in = make_pipe();
  if (!in) return fail(in.error());
  auto out = make_pipe();
  if (!out) return fail(out.error());
  auto err = make_pipe();
  if (!err) return fail(err.error());

  const std::vector<std::string> env = merged_environment(command.env);
  pid_t pid = -1;
  {
    std::lock_guard lock(launch_mutex_);
    bp::posix::default_launcher launcher;
    boost::system::error_code ec;
    auto process =
        launcher(launch_context_->get_executor(), ec, command.program, std::vector<std::string>{},
                 bp::process_stdio{in->read.get(), out->write.get(), err->write.get()},
                 bp::process_environment(env), PrepareChildForExec{});
    if (ec) {
      discard_failed_child(launcher.pid);
      return fail(os_error_text(ec));
    }
    pid = process.id();
    // From here on the event stream owns the child's end; the launcher's own handle must not
    // kill it when it goes.
    process.detach();
  }
  in->read.reset();
  out->write.reset();
  err->write.reset();

  UniqueFd pidfd(open_pidfd(pid));
  if (!pidfd) {
    const int error = errno;
    discard_failed_child(pid);
    return fail(os_error_text(error));
  }
  UniqueFd kill_fd(::fcntl(pidfd.get(), F_DUPFD_CLOEXEC, 0));
  if (!kill_fd) {
    const int error = errno;
    discard_failed_child(pid);
    return fail(os_error_text(error));
  }

  SpawnedChild spawned;
  spawned.events =
      watch_child(executor_, pid, std::move(pidfd), std::move(out->read), std::move(err->read));
  spawned.child = std::make_unique<PidfdChild>(pid, std::move(kill_fd), std::move(in->write));
  return spawned;
}

}  // namespace vellomire::supervision
