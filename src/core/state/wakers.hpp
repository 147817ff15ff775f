#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vellomire {

// Wake-ups for those who wait on a shared value to change. A waiter adds itself and stays added
// while it holds the returned token; whoever changes the value calls wake_all afterwards. The
// wake-ups run on the caller's thread, outside any lock, so they must only hand the news on.
class Wakers {
 public:
  using Token = std::shared_ptr<std::function<void()>>;

  [[nodiscard]] Token add(std::function<void()> wake) {
    auto token = std::make_shared<std::function<void()>>(std::move(wake));
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [](const auto& entry) { return entry.expired(); });
    entries_.push_back(token);
    return token;
  }

  void wake_all() {
    std::vector<Token> live;
    {
      std::lock_guard lock(mutex_);
      for (const auto& entry : entries_)
        if (auto token = entry.lock()) live.push_back(std::move(token));
    }
    for (const auto& wake : live) (*wake)();
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<std::function<void()>>> entries_;
};

}  // namespace vellomire
