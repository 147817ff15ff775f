#include "core/logging/rotating_file_sink.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// The log as opened: the descriptor, which file it is, and its size at that moment.
struct OpenedLog {
  UniqueFd fd;
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
};

// Opens the log for appending, creating it when missing. O_NONBLOCK: a FIFO in the log's place
// would otherwise hold the open until some reader comes, and with it every start, even
// `--help`; without a reader the open now fails with ENXIO, as it does for a socket. What opens
// (a FIFO that has a reader, a device) is refused as well: only a regular file is the log.
// O_NONBLOCK does not change how a regular file is written.
std::expected<OpenedLog, LogFileError> open_for_append(const fs::path& path) {
  // Read access too, so that lines written into a file someone deleted can be carried over to
  // the new one; a file we may only write is still taken.
  constexpr int kFlags = O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  UniqueFd fd(::open(path.c_str(), O_RDWR | kFlags, 0666));
  if (!fd && errno == EACCES) fd = UniqueFd(::open(path.c_str(), O_WRONLY | kFlags, 0666));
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
  return OpenedLog{std::move(fd), st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size)};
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
  auto opened = open_for_append(dir / kLogFileName);
  if (!opened) return std::unexpected(opened.error());
  if (!settings.now) settings.now = [] { return std::chrono::system_clock::now(); };
  if (!settings.monotonic_now)
    settings.monotonic_now = [] { return std::chrono::steady_clock::now(); };
  if (!settings.report_error) settings.report_error = report_to_stderr;
  if (!settings.rename_no_replace) settings.rename_no_replace = rename_without_replacing;
  auto sink = std::shared_ptr<RotatingFileSink>(
      new RotatingFileSink(dir, std::move(opened->fd), std::move(settings)));
  sink->device_ = opened->device;
  sink->inode_ = opened->inode;
  sink->size_ = opened->size;
  sink->looked_at_ = opened->size;
  sink->next_look_ = sink->settings_.monotonic_now() + kPathLookInterval;
  return sink;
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

bool RotatingFileSink::fits(std::size_t line) const {
  return size_ == 0 || size_ + line <= settings_.max_size;
}

Result<> RotatingFileSink::write_line(std::string_view line) {
  if (auto followed = follow_the_path(); !followed) return followed;
  // A second pass is needed only when another run has moved the file away and the one we
  // reopened is full as well.
  for (int pass = 0; pass < 2 && !fits(line.size()); ++pass) {
    // The count says full. The file has the last word: someone may have emptied it.
    if (auto read = read_size(); !read) return read;
    if (fits(line.size())) break;
    if (auto rotated = rotate(); !rotated)
      return fail(fmt::format("could not rotate log file {}: {}", file_.string(), rotated.error()));
  }
  if (auto written = write_all(fd_.get(), line); !written) {
    // What stayed in the file of a failed line is not known from here.
    (void)read_size();
    return fail(fmt::format("could not write to log file {}: {}", file_.string(), written.error()));
  }
  size_ += line.size();
  return {};
}

Result<> RotatingFileSink::read_size() {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0)
    return fail(fmt::format("could not read the size of log file {}: {}", file_.string(),
                            os_error_text(errno)));
  size_ = static_cast<std::uint64_t>(st.st_size);
  return {};
}

// Whether the file at the path is the one we write. False as well when nothing is there.
bool RotatingFileSink::path_holds_ours() const {
  struct stat on_disk {};
  return ::stat(file_.c_str(), &on_disk) == 0 && on_disk.st_dev == device_ &&
         on_disk.st_ino == inode_;
}

Result<> RotatingFileSink::reopen() {
  fd_.reset();
  auto opened = open_for_append(file_);
  std::error_code ec;
  if (!opened && !fs::exists(dir_, ec)) {
    // The whole folder was removed; it is made again as at start.
    fs::create_directories(dir_, ec);
    opened = open_for_append(file_);
  }
  if (!opened) return fail(opened.error().message);
  fd_ = std::move(opened->fd);
  device_ = opened->device;
  inode_ = opened->inode;
  size_ = opened->size;
  looked_at_ = size_;
  next_look_ = settings_.monotonic_now() + kPathLookInterval;
  return {};
}

Result<> RotatingFileSink::follow_the_path() {
  // Without a file (the last open failed) every record tries again.
  if (!fd_) return reopen();
  const auto now = settings_.monotonic_now();
  if (now < next_look_) return {};
  next_look_ = now + kPathLookInterval;
  // Rotated by another run, deleted or renamed away: lines written to the old file would be
  // lost to anyone reading vellomire-desktop.log.
  struct stat on_disk {};
  if (::stat(file_.c_str(), &on_disk) != 0 || on_disk.st_dev != device_ || on_disk.st_ino != inode_)
    return follow_to_a_new_file();
  // Still ours: what other runs appended since counts too.
  size_ = static_cast<std::uint64_t>(on_disk.st_size);
  looked_at_ = size_;
  return {};
}

// A rotated or renamed file keeps the lines written since the last look; a deleted one would
// take them with it, so they are carried over to the new file first.
Result<> RotatingFileSink::follow_to_a_new_file() {
  std::string carried = lines_of_a_deleted_file();
  if (auto reopened = reopen(); !reopened) return reopened;
  if (carried.empty()) return {};
  if (auto written = write_all(fd_.get(), carried); !written)
    return fail(fmt::format("could not write to log file {}: {}", file_.string(), written.error()));
  size_ += carried.size();
  return {};
}

std::string RotatingFileSink::lines_of_a_deleted_file() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0 || st.st_nlink != 0) return {};
  const auto end = static_cast<std::uint64_t>(st.st_size);
  if (end <= looked_at_) return {};
  // Never more than a bounded amount: what a look interval's records can hold, and then some.
  const std::uint64_t from =
      std::max(looked_at_, end > kMaxCarriedOver ? end - kMaxCarriedOver : 0);
  std::string text(static_cast<std::size_t>(end - from), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n =
        ::pread(fd_.get(), text.data() + got, text.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  // Whole lines only: a cut at the front starts after its first line feed.
  if (from > looked_at_) {
    const auto first = text.find('\n');
    text.erase(0, first == std::string::npos ? text.size() : first + 1);
  }
  return text;
}

RotatingFileSink::~RotatingFileSink() {
  // A last look: lines written into a file deleted since the last one reach the new file.
  if (!fd_) return;
  struct stat on_disk {};
  if (::stat(file_.c_str(), &on_disk) != 0 || on_disk.st_dev != device_ || on_disk.st_ino != inode_)
    (void)follow_to_a_new_file();
}

Result<> RotatingFileSink::rotate() {
  const UniqueFd lock = take_rotation_lock(fd_.get());
  // Only our own file is moved; one that another run has already moved aside stays where it
  // is and we simply continue in the file now at the path.
  if (path_holds_ours()) {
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
