#pragma once
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace vellomire {

// The system's description of an error number, as users see it in messages:
// "No such process (os error 3)".
inline std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) +
         ")";
}

inline std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

}  // namespace vellomire
