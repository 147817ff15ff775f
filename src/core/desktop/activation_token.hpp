#pragma once
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vellomire::desktop {

// The token a desktop hands the app so that the next program the app starts may take the focus
// (xdg-activation on Wayland, startup notification on X11). Only the latest one counts, and the
// start that gets it uses it up: a token is good for one window. The desktop gives it on the
// main thread; whoever starts the program may take it from any thread.
class ActivationTokenSlot {
 public:
  // Beyond this a token is no token any desktop makes; it would only bloat the environment.
  static constexpr std::size_t kMaxBytes = 4096;

  // Keeps `token` in place of any earlier one. A token that an environment variable cannot carry
  // as it is (empty, too long, control characters) is dropped, and the earlier one with it: it
  // was handed over for the same start.
  void provide(std::string token) {
    std::lock_guard lock(mutex_);
    if (usable(token))
      token_ = std::move(token);
    else
      token_.reset();
  }

  // The token, once: the slot is empty afterwards.
  std::optional<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(token_, std::nullopt);
  }

  static bool usable(const std::string& token) {
    if (token.empty() || token.size() > kMaxBytes) return false;
    for (const char c : token) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7f) return false;
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> token_;
};

}  // namespace vellomire::desktop
