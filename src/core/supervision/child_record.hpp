#pragma once
#include <sys/types.h>

#include <expected>
#include <memory>
#include <mutex>

#include "core/services/process_runner.hpp"

namespace vellomire::supervision {

// How a platform learns that a started child has ended, and how it signals the child. Both act
// on a child that has not been reaped yet; ChildRecord makes sure of that.
class ChildExit {
 public:
  virtual ~ChildExit() = default;
  // A descriptor that turns readable once the child has ended. The child is then left a zombie:
  // its number and its process group still name it until it is reaped.
  [[nodiscard]] virtual int ended_fd() const = 0;
  // Sends `signo` to the child: 0, or the system's error number.
  virtual int send(int signo) = 0;
};

// One started child, shared by its event stream, its handle and whoever took its signaller. Its
// reaping happens here, under the same lock as every signal, so no signal and no kill of its
// process group can go out after the number was freed for another process.
class ChildRecord final : public ChildSignaller {
 public:
  ChildRecord(pid_t pid, std::unique_ptr<ChildExit> exit) : pid_(pid), exit_(std::move(exit)) {}

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] int ended_fd() const { return exit_->ended_fd(); }

  Result<SignalOutcome> send(int signo) override;

  // For a child that has ended: SIGKILL to whatever is left in its process group, the helpers it
  // started and left behind. Its zombie keeps the group's number ours meanwhile.
  void kill_group_leftovers();

  // Reaps the ended child: its wait status, or the system's error number.
  std::expected<int, int> reap();

 private:
  const pid_t pid_;
  std::unique_ptr<ChildExit> exit_;
  std::mutex mutex_;
  bool reaped_ = false;  // under mutex_
};

}  // namespace vellomire::supervision
