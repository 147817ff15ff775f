#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "core/desktop/shell.hpp"

namespace vellomire::platform {

// Hands URLs to the user's default browser without Qt, and returns without waiting for it: the
// program that opens URLs on this system (xdg-open; open on macOS), found on PATH and started
// on its own, with nothing to read on its standard input. Started directly so that a failure
// can say why.
class CommandUrlOpener final : public desktop::UrlOpener {
 public:
  explicit CommandUrlOpener(std::string program) : program_(std::move(program)) {}
  Result<> open(const std::string& url) override;

 private:
  std::string program_;
};

// This system's opener.
std::unique_ptr<desktop::UrlOpener> make_url_opener();

// A URL in its strict form: a scheme, then only the characters a URL may hold, every "%"
// followed by two hexadecimal digits.
bool strict_url(std::string_view url);

}  // namespace vellomire::platform
