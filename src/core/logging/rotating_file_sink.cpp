#include "core/logging/rotating_file_sink.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "core/os_error.hpp"

namespace vellomire::log {
namespace fs = std::filesystem;

namespace {

std::string open_failure(const fs::path& path, int err) {
  return fmt::format("could not open log file {}: {}", path.string(), os_error_text(err));
}

std::string not_regular(const fs::path& path) {
  return fmt::format("could not open log file {}: not a regular file", path.string());
}

// Opens the log for appending, creating it when missing. O_NONBLOCK: a FIFO in the log's place
// would otherwise hold the open until some reader comes, and with it every start, even
// `--help`; without a reader the open now fails with ENXIO, as it does for a socket. What opens
// (a FIFO that has a reader, a device) is refused as well: only a regular file is the log.
// O_NONBLOCK does not change how a regular file is written.
std::expected<UniqueFd, LogFileError> open_for_append(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
  if (!fd) {
    const int err = errno;
    if (err == ENXIO)
      return std::unexpected(LogFileError{LogFileFault::NotRegular, not_regular(path)});
    return std::unexpected(LogFileError{LogFileFault::Unusable, open_failure(path, err)});
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(LogFileError{LogFileFault::Unusable, open_failure(path, errno)});
  if (!S_ISREG(st.st_mode))
    return std::unexpected(LogFileError{LogFileFault::NotRegular, not_regular(path)});
  return fd;
}

// A line that went out only in part (a full disk) is cut off again, so that the next line does
// not continue it. Only when nothing was appended after it: another run's line is never cut.
void cut_back(int fd, std::size_t written) {
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  struct stat st {};
  if (end < 0 || ::fstat(fd, &st) != 0 || st.st_size != end) return;
  (void)::ftruncate(fd, end - static_cast<off_t>(written));
}

// The whole line or an error: a short write is continued, never left half done.
Result<> write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      const int err = n < 0 ? errno : EIO;
      if (done > 0) cut_back(fd, done);
      return fail(os_error_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Whether the file at `path` is the one open at `fd`. False as well when nothing is there.
bool is_open_at(const fs::path& path, int fd) {
  struct stat ours {};
  struct stat on_disk {};
  if (::fstat(fd, &ours) != 0 || ::stat(path.c_str(), &on_disk) != 0) return false;
  return on_disk.st_dev == ours.st_dev && on_disk.st_ino == ours.st_ino;
}

// Runs of the program rotate one at a time: each takes an flock on the file it has open before
// it looks at the path and renames. Where the rename is a link and an unlink (macOS, other
// POSIX systems), two runs at once could otherwise interleave so that one unlinks the fresh file
// the other has just made and is writing to. The lock is held on a duplicate of the descriptor,
// so it outlives the reopen that closes ours and is let go when the returned descriptor closes.
// Another program may hold an flock on the log for ever: after about a second the rotation goes
// on without one.
UniqueFd take_rotation_lock(int fd) {
  UniqueFd held(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!held) return held;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::flock(held.get(), LOCK_EX | LOCK_NB) == 0) return held;
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return UniqueFd();
}

std::string rename_failure(const fs::path& from, const fs::path& to, int err) {
  return fmt::format("could not rename {} to {}: {}", from.string(), to.string(),
                     os_error_text(err));
}

}  // namespace

std::string rotated_log_file_name(const CivilTime& t) {
  return fmt::format("vellomire-desktop_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.log", t.year, t.month,
                     t.day, t.hour, t.minute, t.second);
}

std::expected<std::shared_ptr<RotatingFileSink>, LogFileError> RotatingFileSink::open(
    const fs::path& dir, LogFileSettings settings) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(LogFileError{
        LogFileFault::Unusable,
        fmt::format("could not create log folder {}: {}", dir.string(), os_error_text(ec))});
  auto fd = open_for_append(dir / kLogFileName);
  if (!fd) return std::unexpected(fd.error());
  if (!settings.now) settings.now = [] { return std::chrono::system_clock::now(); };
  if (!settings.report_error) settings.report_error = report_to_stderr;
  if (!settings.rename_no_replace) settings.rename_no_replace = rename_without_replacing;
  return std::shared_ptr<RotatingFileSink>(
      new RotatingFileSink(dir, std::move(*fd), std::move(settings)));
}

RotatingFileSink::RotatingFileSink(fs::path dir, UniqueFd fd, LogFileSettings settings)
    : dir_(std::move(dir)),
      file_(dir_ / kLogFileName),
      fd_(std::move(fd)),
      settings_(std::move(settings)) {}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  if (auto written = write_line(std::string_view(line.data(), line.size())); !written)
    settings_.report_error(written.error() + "; the log record was lost");
}

Result<> RotatingFileSink::write_line(std::string_view line) {
  if (auto followed = follow_the_path(); !followed) return followed;
  // The size comes from the file, not from a count of our own: other runs of the program
  // append to this file too. A second pass is needed only when such a run has moved the file
  // away and the one we reopened is full as well.
  for (int pass = 0; pass < 2; ++pass) {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0)
      return fail(fmt::format("could not read the size of log file {}: {}", file_.string(),
                              os_error_text(errno)));
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size == 0 || size + line.size() <= settings_.max_size) break;
    if (auto rotated = rotate(); !rotated)
      return fail(fmt::format("could not rotate log file {}: {}", file_.string(), rotated.error()));
  }
  if (auto written = write_all(fd_.get(), line); !written)
    return fail(fmt::format("could not write to log file {}: {}", file_.string(), written.error()));
  return {};
}

Result<> RotatingFileSink::reopen() {
  fd_.reset();
  auto fd = open_for_append(file_);
  std::error_code ec;
  if (!fd && !fs::exists(dir_, ec)) {
    // The whole folder was removed; it is made again as at start.
    fs::create_directories(dir_, ec);
    fd = open_for_append(file_);
  }
  if (!fd) return fail(fd.error().message);
  fd_ = std::move(*fd);
  return {};
}

Result<> RotatingFileSink::follow_the_path() {
  // Rotated by another run, deleted or renamed away: lines written to the old file would be
  // lost to anyone reading vellomire-desktop.log.
  if (fd_ && is_open_at(file_, fd_.get())) return {};
  return reopen();
}

Result<> RotatingFileSink::rotate() {
  const UniqueFd lock = take_rotation_lock(fd_.get());
  // Only our own file is moved; one that another run has already moved aside stays where it
  // is and we simply continue in the file now at the path.
  if (is_open_at(file_, fd_.get())) {
    const NoReplaceRename& rename = settings_.rename_no_replace;
    for (int attempt = 0;; ++attempt) {
      fs::path dated = dir_ / rotated_log_file_name(to_civil_time(settings_.now()));
      const int err = rename(file_, dated);
      // ENOENT: another run rotated the file in the meantime.
      if (err == 0 || err == ENOENT) break;
      if (err != EEXIST || attempt == 8) return fail(rename_failure(file_, dated, err));
      // The dated name is taken (a rotation earlier in the same second, here or in another
      // run): that file moves to a free ".bak" name first, and ours takes the dated name.
      if (auto moved = move_aside(dated); !moved) return moved;
    }
  }
  return reopen();
}

Result<> RotatingFileSink::move_aside(const fs::path& dated) {
  // The plain ".bak" first; when a third rotation lands in the same second that one is taken
  // too, and a numbered name keeps the older file rather than replacing it.
  for (int n = 0; n <= 9999; ++n) {
    fs::path backup = dated.string() + ".bak" + (n == 0 ? std::string() : "." + std::to_string(n));
    const int err = settings_.rename_no_replace(dated, backup);
    if (err == 0 || err == ENOENT) return {};
    if (err != EEXIST) return fail(rename_failure(dated, backup, err));
  }
  return fail(fmt::format("no free backup name for {}", dated.string()));
}

}  // namespace vellomire::log
