#pragma once
#include <atomic>
#include <thread>
#include <vector>

namespace vellomire::test {

// Threads that keep the cores busy for their lifetime, so that the scheduler interleaves the
// threads under test as it does on a loaded machine.
class BusyLoops {
 public:
  explicit BusyLoops(int count) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this] {
        while (!done_.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~BusyLoops() {
    done_ = true;
    for (auto& t : threads_) t.join();
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::vector<std::thread> threads_;
};

}  // namespace vellomire::test
