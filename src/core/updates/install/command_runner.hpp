#pragma once
#include <string>
#include <vector>

#include "core/result.hpp"

namespace vellomire::updates {

// Runs a helper program (touch, the administrator's move) to its end. The argument vector goes
// to the program as it is, never through a shell; the first element is the program's absolute
// path.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // The exit status, or 128 + the signal that ended it. Fails when it could not be started.
  virtual Result<int> run(const std::vector<std::string>& argv) = 0;
};

// posix_spawn with standard input from /dev/null; waits for the child on the calling thread.
class SpawnRunner final : public CommandRunner {
 public:
  Result<int> run(const std::vector<std::string>& argv) override;
};

}  // namespace vellomire::updates
