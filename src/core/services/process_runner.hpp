#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "core/services/line_batch.hpp"

namespace vellomire::supervision {

// One event of a child's stream, in the order the runner saw them. Output comes as the lines
// that one read of a pipe completed, in order, so that a busy child's output crosses to the
// reader of the stream in batches rather than line by line.
struct StdoutLines {
  LineBatch lines;
};
struct StderrLines {
  LineBatch lines;
};
struct RunnerError {
  std::string message;
};
struct Terminated {
  std::optional<int> code;    // absent when a signal ended the child
  std::optional<int> signal;  // the signal that ended it, if any
};
using ProcessEvent = std::variant<StdoutLines, StderrLines, RunnerError, Terminated>;

// The child's events. next() yields std::nullopt once the stream has ended; it waits on the
// runtime without blocking a thread.
class EventStream {
 public:
  virtual ~EventStream() = default;
  virtual boost::asio::awaitable<std::optional<ProcessEvent>> next() = 0;
};

enum class SignalOutcome {
  Sent,
  AlreadyEnded,  // the child had ended and been reaped; nothing was sent
};

// Signals one started child for as long as it is ours. Once the runner has reaped the child its
// number may name another process, so from then on nothing is sent. Safe from any thread.
class ChildSignaller {
 public:
  virtual ~ChildSignaller() = default;
  virtual Result<SignalOutcome> send(int signo) = 0;
};

// The handle through which a child is signalled and killed. Dropping it releases the runner's
// resources for the child (its standard-input pipe among them) without ending the process.
class ChildHandle {
 public:
  virtual ~ChildHandle() = default;
  [[nodiscard]] virtual std::uint32_t pid() const = 0;
  // SIGKILL; the handle is spent afterwards whatever the outcome. A child already reaped fails
  // the kill with the system's text for a missing process.
  virtual Result<> kill() = 0;
  // Shared, so that a signal can be sent without holding whatever lock keeps the handle; it
  // outlives the handle and still never reaches another process.
  [[nodiscard]] virtual std::shared_ptr<ChildSignaller> signaller() const = 0;
};

// What to start: an executable of the bundle and the variables set on top of the inherited
// environment, in the order they were set.
struct Command {
  std::filesystem::path program;
  std::vector<std::pair<std::string, std::string>> env;

  Command& set_env(std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

struct SpawnedChild {
  std::unique_ptr<EventStream> events;
  std::unique_ptr<ChildHandle> child;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Only computes the path of the executable shipped beside the app's own.
  virtual Result<Command> bundle_command(std::string_view bundle_name) = 0;
  virtual Result<SpawnedChild> spawn(const Command& command) = 0;
};

}  // namespace vellomire::supervision
