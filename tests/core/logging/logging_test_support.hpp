#pragma once
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging/app_logger.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::test {

// Collects what the logger reports about its own failures.
class ReportedErrors {
 public:
  log::ErrorReporter reporter() {
    return [this](std::string_view text) {
      std::lock_guard lock(mutex_);
      texts_.emplace_back(text);
    };
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

// A real file standing in for standard output.
class ConsoleFile {
 public:
  explicit ConsoleFile(const std::filesystem::path& path, const char* mode = "w+")
      : path_(path), file_(std::fopen(path.c_str(), mode)) {}
  ~ConsoleFile() {
    if (file_) std::fclose(file_);
  }
  ConsoleFile(const ConsoleFile&) = delete;
  ConsoleFile& operator=(const ConsoleFile&) = delete;
  [[nodiscard]] std::FILE* get() const { return file_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::FILE* file_;
};

// Sets TZ for its lifetime.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (previous_)
      ::setenv("TZ", previous_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// The process's file-size limit makes the disk "full" in the middle of a line: the write takes
// part of the line and then fails.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previous_handler_)(int) = nullptr;
};

// Installs a logger for its lifetime and puts the previous one back.
class ScopedInstall {
 public:
  explicit ScopedInstall(std::shared_ptr<const log::Logger> logger)
      : previous_(log::install(std::move(logger))) {}
  ~ScopedInstall() { log::install(previous_); }
  ScopedInstall(const ScopedInstall&) = delete;
  ScopedInstall& operator=(const ScopedInstall&) = delete;

 private:
  std::shared_ptr<const log::Logger> previous_;
};

// Sends file descriptor 2 into a file for its lifetime; `text()` reads what arrived.
class CapturedStderr {
 public:
  explicit CapturedStderr(const std::filesystem::path& file);
  ~CapturedStderr();
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;
  std::string text() const;

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

// File names in a folder, sorted.
std::vector<std::string> file_names(const std::filesystem::path& dir);

inline constexpr std::string_view kLog = "vellomire-desktop.log";
// What a rotation names the file at the fixture's moment.
inline constexpr std::string_view kDated = "vellomire-desktop_2026-03-01_11-05-09.log";

// Loggers over a folder of the test's own (`subfolder` of a temporary one, when given), whose
// clock stands at 2026-03-01 11:05:09 in a UTC zone until a test moves it, and whose own
// failures are collected in `reports`.
class LogFolderTest : public testing::Test {
 protected:
  explicit LogFolderTest(std::string_view subfolder = {})
      : dir(subfolder.empty() ? temp.path() : temp.path() / subfolder) {}

  std::shared_ptr<const log::Logger> make(std::uint64_t max_size = log::kMaxLogFileSize,
                                          std::FILE* console = nullptr,
                                          log::NoReplaceRename rename = {});
  [[nodiscard]] std::filesystem::path at(std::string_view name) const { return dir / name; }

  ScopedTimeZone zone{"UTC0"};
  TempDir temp;
  std::filesystem::path dir;
  ReportedErrors reports;
  std::chrono::system_clock::time_point now =
      std::chrono::sys_days{std::chrono::year{2026} / std::chrono::March / 1} +
      std::chrono::hours(11) + std::chrono::minutes(5) + std::chrono::seconds(9);
};

}  // namespace vellomire::test
