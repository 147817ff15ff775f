#pragma once
#include <expected>
#include <string>

namespace vellomire {

// Failures travel as values carrying the human-readable message that callers log or print.
template <class T = void>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace vellomire
