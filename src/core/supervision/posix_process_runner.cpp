#include "core/supervision/posix_process_runner.hpp"

// clang-format off: before any Boost.Process header
#include "core/supervision/boost_process_config.hpp"
// clang-format on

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

extern char** environ;

namespace vellomire::supervision {
namespace {

namespace bp = boost::process::v2;

// Gives the child the default SIGPIPE action and a process group of its own, and closes every
// descriptor of the forked child except the ones the launcher keeps (0, 1, 2 and its pipe for
// reporting a failed exec). Boost 1.81's own pass skips the ranges between kept descriptors on
// Linux, which leaks whatever lies below that pipe. Runs between fork and exec, so it allocates
// nothing.
struct PrepareChildForExec {
  const PosixProcessRunner* runner;

  boost::system::error_code on_exec_setup(bp::posix::default_launcher& launcher,
                                          const bp::filesystem::path&, const char* const*) {
    // The app ignores SIGPIPE; an ignored signal would stay ignored across exec.
    ::signal(SIGPIPE, SIG_DFL);
    // Its own group, so that whatever it starts can be found and ended with it. A failure leaves
    // it in the app's group, where the group kill (aimed at its own number) cannot reach.
    ::setpgid(0, 0);
    unsigned next = 0;
    for (;;) {
      unsigned lowest = UINT_MAX;
      for (int fd : launcher.fd_whitelist) {
        const auto kept = static_cast<unsigned>(fd);
        if (fd >= 0 && kept >= next && kept < lowest) lowest = kept;
      }
      if (lowest == UINT_MAX) break;
      if (lowest > next) runner->close_descriptors(next, lowest - 1);
      next = lowest + 1;
    }
    runner->close_descriptors(next, UINT_MAX);
    return {};
  }
};

// A handle on a child of this runner: signals go through the child's record, and the write end
// of its standard input, which nobody writes, goes with the handle.
class RunnerChild final : public ChildHandle {
 public:
  RunnerChild(std::shared_ptr<ChildRecord> record, UniqueFd stdin_write)
      : record_(std::move(record)), stdin_write_(std::move(stdin_write)) {}

  [[nodiscard]] std::uint32_t pid() const override {
    return static_cast<std::uint32_t>(record_->pid());
  }

  Result<> kill() override {
    if (spent_) return fail("the child handle was already spent");
    // Spent whatever the outcome: a second kill through the same handle is not offered.
    spent_ = true;
    stdin_write_.reset();
    auto sent = record_->send(SIGKILL);
    if (!sent) return fail(sent.error());
    if (*sent == SignalOutcome::AlreadyEnded) return fail(os_error_text(ESRCH));
    return {};
  }

  [[nodiscard]] std::shared_ptr<ChildSignaller> signaller() const override { return record_; }

 private:
  std::shared_ptr<ChildRecord> record_;
  UniqueFd stdin_write_;
  bool spent_ = false;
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

PosixProcessRunner::PosixProcessRunner(boost::asio::any_io_executor executor,
                                       std::filesystem::path bundle_dir)
    : executor_(std::move(executor)),
      bundle_dir_(std::move(bundle_dir)),
      launch_context_(std::make_unique<boost::asio::io_context>()) {}

PosixProcessRunner::~PosixProcessRunner() = default;

Result<Command> PosixProcessRunner::bundle_command(std::string_view bundle_name) {
  // A name is a file of the bundle folder, never a path that leads out of it.
  if (bundle_name.empty() || bundle_name == "." || bundle_name == ".." ||
      bundle_name.find('/') != std::string_view::npos)
    return fail("invalid bundle executable name \"" + std::string(bundle_name) + "\"");
  Command command;
  command.program = bundle_dir_ / std::string(bundle_name);
  return command;
}

Result<SpawnedChild> PosixProcessRunner::spawn(const Command& command) {
  try {
    return spawn_child(command);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<SpawnedChild> PosixProcessRunner::spawn_child(const Command& command) {
  // Checked here so that the common failure is answered without a fork.
  if (::access(command.program.c_str(), X_OK) != 0) return fail(os_error_text(errno));

  auto in = make_pipe();
  if (!in) return fail(in.error());
  auto out = make_pipe();
  if (!out) return fail(out.error());
  auto err = make_pipe();
  if (!err) return fail(err.error());

  auto launched = launch(command.program, merged_environment(command.env), in->read.get(),
                         out->write.get(), err->write.get());
  if (!launched) return fail(launched.error());
  const pid_t pid = *launched;
  in->read.reset();
  out->write.reset();
  err->write.reset();

  // Nobody reaps the child before its record does, so the number still names it here.
  auto exit = watch_exit(pid);
  if (!exit) {
    discard_failed_child(pid);
    return fail(exit.error());
  }
  auto ended_fd = duplicate_fd((*exit)->ended_fd());
  if (!ended_fd) {
    discard_failed_child(pid);
    return fail(ended_fd.error());
  }
  auto record = std::make_shared<ChildRecord>(pid, std::move(*exit));

  SpawnedChild spawned;
  spawned.events = watch_child(executor_, record, std::move(*ended_fd), std::move(out->read),
                               std::move(err->read));
  spawned.child = std::make_unique<RunnerChild>(std::move(record), std::move(in->write));
  return spawned;
}

Result<pid_t> PosixProcessRunner::launch(const std::filesystem::path& program,
                                         const std::vector<std::string>& env, int in, int out,
                                         int err) {
  std::lock_guard lock(launch_mutex_);
  bp::posix::default_launcher launcher;
  boost::system::error_code ec;
  auto process = launcher(launch_context_->get_executor(), ec, program, std::vector<std::string>{},
                          bp::process_stdio{in, out, err}, bp::process_environment(env),
                          PrepareChildForExec{this});
  if (ec) {
    discard_failed_child(launcher.pid);
    return fail(os_error_text(ec));
  }
  const pid_t pid = process.id();
  // From here on the event stream owns the child's end; the launcher's own handle must not kill
  // it when it goes.
  process.detach();
  return pid;
}

Result<UniqueFd> duplicate_fd(int fd) {
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return fail(os_error_text(errno));
  return copy;
}

}  // namespace vellomire::supervision
