#pragma once
#include <chrono>
#include <optional>
#include <string>

namespace vellomire::supervision {

// "Some(0)" or "None", as the supervision records write an optional exit code.
inline std::string format_exit_code(std::optional<int> code) {
  return code ? "Some(" + std::to_string(*code) + ")" : std::string("None");
}

// Whole seconds as "5s"; the shortened timings of tests fall back to milliseconds ("250ms").
inline std::string format_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace vellomire::supervision
