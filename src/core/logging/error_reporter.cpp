#include "core/logging/error_reporter.hpp"

#include <cstdio>

namespace vellomire::log {

void report_to_stderr(std::string_view text) {
  std::fprintf(stderr, "vellomire-desktop: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

}  // namespace vellomire::log
