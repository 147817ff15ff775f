/*
 * Tests the app logger. It writes each record at or above its threshold as
 * "[date][time][LEVEL][target] message" to a log file in a given folder and to a console stream. A
 * failure of one target is reported through report_error, or on standard error with a
 * "vellomire-desktop: " prefix, while the other target still gets the line. The fixture gives each
 * logger a temp file as its console and collects reported errors. The cases cover thresholds, the
 * process-wide calls, appending to older runs, failures to create, open or write, things at the
 * log path that are not regular files, permissions under the umask, and a Logger over a sink that
 * throws.
 */
#include "core/logging/app_logger.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <regex>
#include <stdexcept>

#include "core/logging/civil_time.hpp"
#include "core/logging/console_sink.hpp"
#include "core/logging/line_formatter.hpp"
#include "core/unique_fd.hpp"
#include "logging_test_support.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::log {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using testing::ElementsAre;
using testing::IsEmpty;

class AppLogger : public testing::Test {
 protected:
  // Console and error reporter are always set here, so a caller's options only set other fields
  // such as the threshold. On failure the expectation fails and null is returned.
  std::shared_ptr<const Logger> make(AppLoggerOptions options = {}) {
    options.console = console.get();
    options.report_error = reports.reporter();
    auto logger = make_app_logger(dir, std::move(options));
    EXPECT_TRUE(logger.has_value()) << logger.error();
    return logger ? *logger : nullptr;
  }
  fs::path log_path() const { return dir / "vellomire-desktop.log"; }
  std::string file_text() const { return read_file(log_path()); }
  std::string console_text() const {
    // No flush here: the sink must have flushed each record itself.
    return read_file(console.path());
  }

  test::TempDir temp;
  // Neither level exists yet, so the logger must create both folders.
  fs::path dir = temp.path() / "state" / "com.vellomire.desktop";
  test::ConsoleFile console{temp.path() / "stdout.txt"};
  test::ReportedErrors reports;
};

std::size_t lines_in(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Built in the log's own stamp format from local civil time, so plain string order is time order.
std::string stamp_of(std::chrono::system_clock::time_point t) {
  CivilTime c = to_civil_time(t);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}]", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

TEST_F(AppLogger, WritesEachRecordToTheFileAndTheConsoleAsTheSameLine) {
  auto logger = make();
  auto before = stamp_of(std::chrono::system_clock::now());
  logger->write(Level::Info, "sidecar", "Vellomire server started successfully");
  auto after = stamp_of(std::chrono::system_clock::now());

  std::string line = file_text();
  static const std::regex shape(
      R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[INFO\]\[sidecar\] Vellomire server started successfully\n)");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
  // The stamp is the local time of the record (the stamp text sorts like the time it shows).
  std::string stamp = line.substr(0, before.size());
  // Stamps taken just before and after the write bound the record's stamp, to the second.
  EXPECT_LE(before, stamp);
  EXPECT_GE(after, stamp);
  EXPECT_EQ(console_text(), line);
  EXPECT_THAT(reports.texts(), IsEmpty());
}

TEST_F(AppLogger, DropsDebugAndTraceFromBothTargets) {
  auto logger = make();
  logger->write(Level::Debug, "sidecar", "debug line");
  logger->write(Level::Trace, "sidecar", "trace line");
  // The default threshold is Info, so Debug and Trace reach neither target.
  EXPECT_EQ(file_text(), "");
  EXPECT_EQ(console_text(), "");

  logger->write(Level::Error, "updater", "e");
  logger->write(Level::Warn, "updater", "w");
  logger->write(Level::Info, "updater", "i");
  std::string text = file_text();
  static const std::regex three(
      R"((\[[0-9-]{10}\]\[[0-9:]{8}\]\[ERROR\]\[updater\] e\n)(\[[0-9-]{10}\]\[[0-9:]{8}\]\[WARN\]\[updater\] w\n)(\[[0-9-]{10}\]\[[0-9:]{8}\]\[INFO\]\[updater\] i\n))");
  // Records stay in the order written, each with its own level.
  EXPECT_TRUE(std::regex_match(text, three)) << text;
  EXPECT_EQ(console_text(), text);
}

TEST_F(AppLogger, AThresholdOfDebugLetsDebugThrough) {
  AppLoggerOptions options;
  options.threshold = Level::Debug;
  auto logger = make(std::move(options));
  logger->write(Level::Debug, "cli", "d");
  // Trace is still below a Debug threshold and is dropped.
  logger->write(Level::Trace, "cli", "t");
  EXPECT_THAT(file_text(), testing::EndsWith("[DEBUG][cli] d\n"));
  EXPECT_EQ(lines_in(file_text()), 1u);
}

TEST_F(AppLogger, ServesTheProcessWideLoggingCalls) {
  // With no logger installed, nothing counts as enabled.
  ASSERT_EQ(current(), nullptr);
  EXPECT_FALSE(enabled(Level::Error));
  {
    test::ScopedInstall installed(make());
    EXPECT_TRUE(enabled(Level::Error));
    EXPECT_TRUE(enabled(Level::Info));
    EXPECT_FALSE(enabled(Level::Debug));
    info(kCli, "Release channel set to {}", "canary");
    // Dropped below the Info threshold; its formatting arguments are never written.
    debug(kCli, "not {}", "written");
    warn(kDefaultTarget, "{} and {}", 1, "two");
  }
  EXPECT_FALSE(enabled(Level::Error));
  // Once the installed logger's scope has ended, this call writes nowhere.
  info(kCli, "after the logger is gone");

  std::string text = file_text();
  EXPECT_EQ(console_text(), text);
  // kCli writes as "cli" and kDefaultTarget as "vellomire_desktop_lib".
  static const std::regex two(
      R"(\[[0-9-]{10}\]\[[0-9:]{8}\]\[INFO\]\[cli\] Release channel set to canary\n)"
      R"(\[[0-9-]{10}\]\[[0-9:]{8}\]\[WARN\]\[vellomire_desktop_lib\] 1 and two\n)");
  EXPECT_TRUE(std::regex_match(text, two)) << text;
}

TEST_F(AppLogger, AppendsToTheFileOfEarlierRuns) {
  fs::create_directories(dir);
  write_file(log_path(), "a line of an earlier run\n");
  // Two loggers one after the other both append after the earlier run's line.
  make()->write(Level::Info, "cli", "first run");
  make()->write(Level::Info, "cli", "second run");

  std::string text = file_text();
  static const std::regex runs(R"(a line of an earlier run\n)"
                               R"(\[[0-9-]{10}\]\[[0-9:]{8}\]\[INFO\]\[cli\] first run\n)"
                               R"(\[[0-9-]{10}\]\[[0-9:]{8}\]\[INFO\]\[cli\] second run\n)");
  EXPECT_TRUE(std::regex_match(text, runs)) << text;
  // No other file is created beside the log.
  EXPECT_THAT(test::file_names(dir), ElementsAre("vellomire-desktop.log"));
}

TEST_F(AppLogger, FailsWhenTheFolderCannotBeCreated) {
  // A plain file sits where the first folder level must go, so creating fails with ENOTDIR (20).
  write_file(temp.path() / "state", "a file where a folder belongs");
  auto logger = make_app_logger(dir, AppLoggerOptions{});
  ASSERT_FALSE(logger.has_value());
  EXPECT_EQ(logger.error(),
            "could not create log folder " + dir.string() + ": Not a directory (os error 20)");
}

TEST_F(AppLogger, FailsWhenTheFileCannotBeOpened) {
  // A directory at the log's path makes opening fail with EISDIR (21).
  fs::create_directories(log_path());
  auto logger = make_app_logger(dir, AppLoggerOptions{});
  ASSERT_FALSE(logger.has_value());
  EXPECT_EQ(logger.error(),
            "could not open log file " + log_path().string() + ": Is a directory (os error 21)");
}

TEST_F(AppLogger, AFailedFileWriteIsReportedAndTheConsoleStillGetsTheLine) {
  fs::create_directories(dir);
  // The file already holds 4096 bytes, the size limit set below, so every write to it fails with
  // EFBIG (27).
  write_file(log_path(), std::string(4095, 'e') + "\n");
  auto logger = make();
  {
    // The file may not grow: a disk that is full. The console file stays far below it.
    test::FileSizeLimit full(4096);
    logger->write(Level::Info, "sidecar", "one");
    logger->write(Level::Info, "sidecar", "two");
  }

  std::string lost = "could not write to log file " + log_path().string() +
                     ": File too large (os error 27); the log record was lost";
  // Each lost record is reported once.
  EXPECT_THAT(reports.texts(), ElementsAre(lost, lost));
  EXPECT_THAT(console_text(), testing::EndsWith("[INFO][sidecar] two\n"));
  EXPECT_EQ(lines_in(console_text()), 2u);
}

TEST_F(AppLogger, AFailedConsoleWriteIsReportedAndTheFileStillGetsTheLine) {
  // The console stream is opened read-only, so each write to it fails with EBADF (9).
  test::ConsoleFile read_only(console.path(), "r");
  AppLoggerOptions options;
  options.console = read_only.get();
  options.report_error = reports.reporter();
  auto logger = make_app_logger(dir, std::move(options));
  ASSERT_TRUE(logger.has_value());
  (*logger)->write(Level::Info, "sidecar", "one");
  (*logger)->write(Level::Info, "sidecar", "two");

  std::string lost =
      "could not write a log record to standard output: Bad file descriptor (os error 9)";
  EXPECT_THAT(reports.texts(), ElementsAre(lost, lost));
  EXPECT_THAT(file_text(), testing::EndsWith("[INFO][sidecar] two\n"));
}

// Without a reporter, the error goes to standard error with the program-name prefix and a newline.
TEST_F(AppLogger, ReportsOnStandardErrorUnlessToldOtherwise) {
  fs::create_directories(dir);
  write_file(log_path(), std::string(4095, 'e') + "\n");
  AppLoggerOptions options;
  options.console = console.get();
  auto logger = make_app_logger(dir, std::move(options));
  ASSERT_TRUE(logger.has_value());
  std::string captured;
  {
    test::CapturedStderr err(temp.path() / "stderr.txt");
    test::FileSizeLimit full(4096);
    (*logger)->write(Level::Info, "sidecar", "one");
    captured = err.text();
  }
  EXPECT_EQ(captured, "vellomire-desktop: could not write to log file " + log_path().string() +
                          ": File too large (os error 27); the log record was lost\n");
}

// What others may put under the log's name. Opening any of them neither waits (a FIFO without a
// reader held up every start for good) nor takes it as the log: the app logs to the console
// alone and says so once.
struct NotAFileCase {
  const char* name;
  // Puts the thing at `path`; what it returns is kept open for the test's length.
  std::function<UniqueFd(const fs::path& path)> make;
};

// Gives gtest the case name when it prints a failing parameter.
void PrintTo(const NotAFileCase& c, std::ostream* os) {
  *os << c.name;
}

class AppLoggerBesideNotAFile : public AppLogger,
                                public testing::WithParamInterface<NotAFileCase> {};

TEST_P(AppLoggerBesideNotAFile, WritesToTheConsoleAloneAndSaysSoOnce) {
  fs::create_directories(dir);
  const UniqueFd kept = GetParam().make(log_path());
  auto logger = make();
  ASSERT_NE(logger, nullptr);
  logger->write(Level::Info, "sidecar", "one");
  logger->write(Level::Info, "sidecar", "two");

  // Only one report, on creation, though two records follow.
  EXPECT_THAT(reports.texts(), ElementsAre("could not open log file " + log_path().string() +
                                           ": not a regular file; logging to standard output "
                                           "only"));
  EXPECT_THAT(console_text(), testing::EndsWith("[INFO][sidecar] two\n"));
  EXPECT_EQ(lines_in(console_text()), 2u);
  // Whatever it was, it is still there and got nothing.
  struct stat st {};
  // lstat checks the link itself rather than what it points to.
  ASSERT_EQ(::lstat(log_path().c_str(), &st), 0);
  EXPECT_FALSE(S_ISREG(st.st_mode));
  // Only the FIFO with a reader keeps a descriptor. A read of zero bytes or an error shows nothing
  // was written into the FIFO.
  if (kept.valid()) {
    char byte = 0;
    EXPECT_LE(::read(kept.get(), &byte, 1), 0);
  }
}

// A FIFO that nothing holds open, so it has no reader.
UniqueFd fifo(const fs::path& path) {
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
  return UniqueFd();
}

INSTANTIATE_TEST_SUITE_P(
    Things, AppLoggerBesideNotAFile,
    testing::Values(NotAFileCase{"FifoWithoutReader", fifo},
                    NotAFileCase{"FifoWithAReader",
                                 [](const fs::path& path) {
                                   fifo(path);
                                   // O_NONBLOCK lets the read end open at once without waiting for
                                   // a writer.
                                   return UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK));
                                 }},
                    NotAFileCase{"LinkToDevZero",
                                 [](const fs::path& path) {
                                   fs::create_symlink("/dev/zero", path);
                                   return UniqueFd();
                                 }},
                    NotAFileCase{"LinkToDevNull",
                                 [](const fs::path& path) {
                                   fs::create_symlink("/dev/null", path);
                                   return UniqueFd();
                                 }},
                    NotAFileCase{"UnixSocket",
                                 [](const fs::path& path) {
                                   // Binding creates a socket file at the path; an empty UniqueFd
                                   // is returned and the file stays.
                                   UniqueFd s(::socket(AF_UNIX, SOCK_STREAM, 0));
                                   sockaddr_un address{};
                                   address.sun_family = AF_UNIX;
                                   // Copying at most size-1 bytes keeps the zeroed last byte as
                                   // the terminator.
                                   std::strncpy(address.sun_path, path.c_str(),
                                                sizeof(address.sun_path) - 1);
                                   EXPECT_EQ(
                                       ::bind(s.get(), reinterpret_cast<const sockaddr*>(&address),
                                              sizeof(address)),
                                       0);
                                   return UniqueFd();
                                 }}),
    [](const auto& p) { return std::string(p.param.name); });

class AppLoggerPermissions : public AppLogger, public testing::WithParamInterface<mode_t> {};

TEST_P(AppLoggerPermissions, CreatesFolderAndFileWithDefaultPermissionsLessTheMask) {
  mode_t mask = GetParam();
  {
    test::ScopedUmask umask(mask);
    // The mask applies while the logger creates both folders and the file.
    ASSERT_NE(make(), nullptr);
  }
  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  // The file gets 0666 and the folders 0777, less the mask; with 022 that is 0644 and 0755.
  EXPECT_EQ(mode(log_path()), 0666 & ~mask);
  EXPECT_EQ(mode(dir), 0777 & ~mask);
  EXPECT_EQ(mode(dir.parent_path()), 0777 & ~mask);
}

INSTANTIATE_TEST_SUITE_P(Masks, AppLoggerPermissions, testing::Values(0, 022, 077));

// A sink that always fails, to show that one target's failure leaves the others alone.
class ThrowingSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // Throws on every record.
  void sink_it_(const spdlog::details::log_msg&) override {
    throw std::runtime_error("disk on fire");
  }
  void flush_() override {}
};

TEST(Logger, ASinkThatThrowsIsReportedAndTheNextSinkStillWrites) {
  test::TempDir temp;
  test::ConsoleFile out(temp.path() / "out.txt");
  auto console = std::make_shared<ConsoleSink>(out.get());
  console->set_formatter(std::make_unique<LineFormatter>());
  // Built from sinks directly with the throwing sink first, so the console sink after it shows
  // that later sinks still run.
  Logger logger({std::make_shared<ThrowingSink>(), console}, Level::Info);
  std::string captured;
  {
    test::CapturedStderr err(temp.path() / "stderr.txt");
    logger.write(Level::Warn, "updater", "still here");
    captured = err.text();
  }
  // The exception's text is reported on standard error with the prefix.
  EXPECT_EQ(captured, "vellomire-desktop: a log record was lost: disk on fire\n");
  EXPECT_THAT(read_file(out.path()), testing::EndsWith("[WARN][updater] still here\n"));
}

}  // namespace
}  // namespace vellomire::log
