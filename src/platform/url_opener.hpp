#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/desktop/activation_token.hpp"
#include "core/desktop/shell.hpp"

namespace vellomire::platform {

// Hands URLs to the user's default browser without Qt, and returns without waiting for it: the
// program that opens URLs on this system (xdg-open; open on macOS), found on PATH and started
// on its own, with nothing to read on its standard input. Started directly so that a failure
// can say why.
//
// The desktop's latest activation token, when `tokens` holds one, goes to the program it starts
// (and is used up): as XDG_ACTIVATION_TOKEN, and on X11 also as DESKTOP_STARTUP_ID. Tokens this
// process itself was started with were for its own window and never go on.
class CommandUrlOpener final : public desktop::UrlOpener {
 public:
  explicit CommandUrlOpener(std::string program, desktop::ActivationTokenSlot* tokens = nullptr,
                            bool x11 = false)
      : program_(std::move(program)), tokens_(tokens), x11_(x11) {}
  Result<> open(const std::string& url) override;

 private:
  std::string program_;
  desktop::ActivationTokenSlot* tokens_;
  bool x11_;
};

// This system's opener; see CommandUrlOpener for `tokens` and `x11`.
std::unique_ptr<desktop::UrlOpener> make_url_opener(desktop::ActivationTokenSlot* tokens = nullptr,
                                                    bool x11 = false);

// The environment `base` ("NAME=value" entries) for a started program: without the activation
// variables, then with `token` in them (DESKTOP_STARTUP_ID only when `x11`).
std::vector<std::string> launch_environment(char** base, const std::optional<std::string>& token,
                                            bool x11);

// A URL in its strict form: a scheme, then only the characters a URL may hold, every "%"
// followed by two hexadecimal digits.
bool strict_url(std::string_view url);

}  // namespace vellomire::platform
