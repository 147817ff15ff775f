/*
 * Redirects descriptor 2 into a file, lists a folder's file names in sorted order, and builds
 * loggers over the fixture's folder with the fixture's clocks, console and error collector.
 */
#include "logging_test_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace vellomire::test {

CapturedStderr::CapturedStderr(const std::filesystem::path& file) : file_(file) {
  std::fflush(stderr);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + file.string());
  // Keeps a duplicate of the original descriptor 2 so the destructor can put it back; the opened
  // descriptor is closed once 2 refers to the file.
  saved_ = ::dup(2);
  ::dup2(fd, 2);
  ::close(fd);
}

CapturedStderr::~CapturedStderr() {
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
}

std::string CapturedStderr::text() const {
  // Flushes so that buffered stderr output reaches the file before it is read.
  std::fflush(stderr);
  return read_file(file_);
}

std::vector<std::string> file_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::shared_ptr<const log::Logger> LogFolderTest::make(std::uint64_t max_size, std::FILE* console,
                                                       log::NoReplaceRename rename) {
  log::AppLoggerOptions options;
  options.max_file_size = max_size;
  options.now = [this] { return now; };
  options.monotonic_now = [this] { return monotonic; };
  options.console = console;
  options.report_error = reports.reporter();
  options.rename_no_replace = std::move(rename);
  auto logger = log::make_app_logger(dir, std::move(options));
  // A failed creation becomes a test failure that shows its error, and the caller gets a null
  // logger.
  EXPECT_TRUE(logger.has_value()) << logger.error();
  return logger ? *logger : nullptr;
}

}  // namespace vellomire::test
