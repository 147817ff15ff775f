#pragma once
#include <filesystem>
#include <memory>

#include "core/logging/console_output.hpp"

namespace vellomire::platform {

// Standard descriptors and the log's file operations, as this build's platform offers them.

// Points each of descriptors 0, 1 and 2 that is closed at /dev/null. Run before anything else is
// opened: otherwise the first file opened (the log) would take descriptor 1 and every record
// would reach it twice, or an internal descriptor would become standard error.
void attach_closed_standard_descriptors();

// Writes to `fd` (standard output) without ever waiting for it.
std::unique_ptr<log::ConsoleOutput> open_console_output(int fd);

// Renames `from` to `to` unless `to` exists (EEXIST then); 0 or the error number.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

namespace linux_kernel {
// A descriptor of our own for a pipe, FIFO or terminal, reopened through /proc/self/fd with
// O_NONBLOCK; the portable polling writes for anything else or when that fails.
std::unique_ptr<log::ConsoleOutput> open_console_output(int fd);
// renameat2(RENAME_NOREPLACE); the portable link-and-unlink where the file system lacks it.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
}  // namespace linux_kernel

}  // namespace vellomire::platform
