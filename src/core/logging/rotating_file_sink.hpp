#pragma once
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/logging/civil_time.hpp"
#include "core/logging/error_reporter.hpp"
#include "core/logging/no_replace_rename.hpp"
#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace vellomire::log {

inline constexpr std::string_view kLogFileName = "vellomire-desktop.log";
inline constexpr std::uint64_t kMaxLogFileSize = 10'000'000;

// "vellomire-desktop_2026-03-01_14-05-09.log": the name a full log file is moved to.
std::string rotated_log_file_name(const CivilTime& time);

// Why the log file could not be opened. Only the first kind lets the app go on without it.
enum class LogFileFault {
  // Something other than a regular file has the log's name (a FIFO, a device, a socket): it is
  // never written to, and opening it never waits.
  NotRegular,
  // The folder cannot be made or the file cannot be opened.
  Unusable,
};

struct LogFileError {
  LogFileFault fault;
  std::string message;
};

struct LogFileSettings {
  // A line that would take the file past this many bytes goes to a fresh file.
  std::uint64_t max_size = kMaxLogFileSize;
  // The moment that names a rotated file; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  // Told of every record that could not be written; standard error when empty.
  ErrorReporter report_error;
  // Moves a file to a name only when that name is free; the portable one when empty.
  NoReplaceRename rename_no_replace;
};

// The log file target: appends each line with one write, unbuffered, and moves a full file
// aside under a dated name. Rotated files are kept, never deleted, and never replaced: other
// runs of the app (a second instance, a command-line call) share the folder and may rotate the
// same file at the same moment. Before each line the file at the path is checked to be the one
// written to; when it was rotated, deleted or renamed by someone else, the line goes to a fresh
// vellomire-desktop.log. A line the disk took only in part is cut off again, so the file holds
// whole lines only.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Creates `dir` with any missing parents and opens vellomire-desktop.log in it for appending
  // (content of earlier runs stays). Only a regular file is taken.
  static std::expected<std::shared_ptr<RotatingFileSink>, LogFileError> open(
      const std::filesystem::path& dir, LogFileSettings settings);

  [[nodiscard]] const std::filesystem::path& file_path() const { return file_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  RotatingFileSink(std::filesystem::path dir, UniqueFd fd, LogFileSettings settings);

  Result<> write_line(std::string_view line);
  Result<> reopen();
  Result<> follow_the_path();
  Result<> rotate();
  Result<> move_aside(const std::filesystem::path& dated);

  std::filesystem::path dir_;
  std::filesystem::path file_;
  UniqueFd fd_;
  LogFileSettings settings_;
};

}  // namespace vellomire::log
