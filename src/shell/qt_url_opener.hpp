#pragma once
#include <string>

#include "core/desktop/shell.hpp"

namespace vellomire::shell {

// Hands URLs to the user's default browser and returns without waiting for it. On macOS
// through Launch Services (QDesktopServices); elsewhere through xdg-open, which is what the
// desktop integration would run too, started here directly so that a failure can say why.
class QtUrlOpener final : public desktop::UrlOpener {
 public:
  Result<> open(const std::string& url) override;
};

// The program (found on PATH) that opens URLs on freedesktop systems.
inline constexpr const char* kXdgOpen = "xdg-open";

}  // namespace vellomire::shell
