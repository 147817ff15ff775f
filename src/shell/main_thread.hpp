#pragma once
#include <functional>
#include <mutex>

#include "core/result.hpp"

namespace vellomire::shell {

// Hands closures to the Qt event loop of the main thread. A hand-over while the loop is not
// running fails instead of vanishing in a queue nobody reads.
class MainThreadDispatcher {
 public:
  // Called on the main thread once the loop runs, and after it ended.
  void loop_started();
  void loop_ended();

  Result<> post(std::function<void()> fn);

 private:
  std::mutex mutex_;
  bool running_ = false;
};

}  // namespace vellomire::shell
