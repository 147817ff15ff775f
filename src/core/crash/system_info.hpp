#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/crash/report.hpp"

namespace vellomire::crash {

// The kernel's own description (uname).
struct KernelInfo {
  std::string sysname;
  std::string release;
  std::string machine;
};

// The operating system from the kernel's description and, where the system has one, the text
// of its os-release file (NAME and VERSION_ID). Values are cut to one printable line.
SystemInfo system_info_from(const KernelInfo& kernel, std::optional<std::string_view> os_release);

// This machine's: uname and /etc/os-release (read with a size bound, regular file only).
SystemInfo read_system_info();

}  // namespace vellomire::crash
