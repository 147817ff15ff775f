#include "core/logging/rotating_file_sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/os_error.hpp"

namespace vellomire::log {
namespace fs = std::filesystem;

namespace {

Result<UniqueFd> open_for_append(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0)
    return fail(fmt::format("could not open log file {}: {}", path.string(), os_error_text(errno)));
  return UniqueFd(fd);
}

// The whole line or an error: a short write is continued, never left half done.
Result<> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The name the older of two same-second rotations moves to. The plain ".bak" comes first; if a
// third rotation lands in the same second that one is taken too, and a numbered name keeps the
// older file rather than overwriting it.
Result<fs::path> free_backup_name(const fs::path& dated) {
  fs::path candidate = dated.string() + ".bak";
  for (int n = 1; exists_no_follow(candidate); ++n) {
    if (n > 9999) return fail(fmt::format("no free backup name for {}", dated.string()));
    candidate = dated.string() + ".bak." + std::to_string(n);
  }
  return candidate;
}

Result<> rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return fail(fmt::format("could not rename {} to {}: {}", from.string(), to.string(),
                            os_error_text(errno)));
  return {};
}

}  // namespace

std::string rotated_log_file_name(const CivilTime& t) {
  return fmt::format("vellomire-desktop_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.log", t.year, t.month,
                     t.day, t.hour, t.minute, t.second);
}

Result<std::shared_ptr<RotatingFileSink>> RotatingFileSink::open(const fs::path& dir,
                                                                 LogFileSettings settings) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return fail(fmt::format("could not create log folder {}: {}", dir.string(), os_error_text(ec)));
  auto fd = open_for_append(dir / kLogFileName);
  if (!fd) return fail(fd.error());
  if (!settings.now) settings.now = [] { return std::chrono::system_clock::now(); };
  if (!settings.report_error) settings.report_error = report_to_stderr;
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
  if (!fd_) {
    // An earlier rotation moved the file away but could not open a new one.
    auto fd = open_for_append(file_);
    if (!fd) return fail(fd.error());
    fd_ = std::move(*fd);
  }
  // The size comes from the file, not from a count of our own: a command-line run of the same
  // program appends to this file too. A second pass is needed only when that run has moved
  // the file away and the one we reopened is full as well.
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

Result<> RotatingFileSink::rotate() {
  struct stat ours {};
  struct stat on_disk {};
  if (::fstat(fd_.get(), &ours) != 0) return fail(os_error_text(errno));
  bool still_ours = false;
  if (::stat(file_.c_str(), &on_disk) == 0)
    still_ours = on_disk.st_dev == ours.st_dev && on_disk.st_ino == ours.st_ino;
  else if (errno != ENOENT)
    return fail(os_error_text(errno));

  // Only our own file is moved; one that another run has already moved aside stays where it
  // is and we simply continue in the file now at the path.
  if (still_ours) {
    fs::path dated = dir_ / rotated_log_file_name(to_civil_time(settings_.now()));
    if (exists_no_follow(dated)) {
      auto backup = free_backup_name(dated);
      if (!backup) return fail(backup.error());
      if (auto moved = rename_file(dated, *backup); !moved) return moved;
    }
    if (auto moved = rename_file(file_, dated); !moved) return moved;
  }
  auto fresh = open_for_append(file_);
  if (!fresh) {
    fd_.reset();
    return fail(fresh.error());
  }
  fd_ = std::move(*fresh);
  return {};
}

}  // namespace vellomire::log
