#include "core/prefs/pref_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>

#include "core/os_error.hpp"
#include "core/unique_fd.hpp"
#include "core/write_all.hpp"

namespace vellomire::prefs {
namespace fs = std::filesystem;

namespace {

std::unexpected<FileReadError> read_error(std::string message) {
  return std::unexpected(FileReadError{false, std::move(message)});
}

// A name beside `target` that no other writer picks: the process id keeps processes apart, the
// counter threads, the random part anything left over. Hidden, so a listing shows no stray file.
std::string temporary_name_for(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  static thread_local std::mt19937_64 random(
      std::random_device{}() ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  return fmt::format(".{}.{}-{}-{:x}.tmp", target.filename().string(), ::getpid(),
                     counter.fetch_add(1, std::memory_order_relaxed), random() & 0xffffffffu);
}

}  // namespace

std::expected<std::string, FileReadError> read_small_file(const fs::path& path,
                                                          std::size_t max_size, bool follow_link) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer that never comes.
  UniqueFd fd(::open(
      path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW)));
  if (!fd) {
    int err = errno;
    return std::unexpected(FileReadError{err == ENOENT, os_error_text(err)});
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return read_error(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return read_error(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return read_error("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > max_size)
    return read_error(fmt::format("larger than {} bytes", max_size));

  // The size can change between the check and the read (a writer appending): one byte more than
  // the limit is asked for, so such a file is still refused instead of read without bound.
  std::string content(max_size + 1, '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    ssize_t n = ::read(fd.get(), content.data() + filled, content.size() - filled);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_error(os_error_text(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  if (filled > max_size) return read_error(fmt::format("larger than {} bytes", max_size));
  content.resize(filled);
  return content;
}

Result<> replace_file(const fs::path& path, std::string_view content) {
  const fs::path folder = path.parent_path();
  fs::path temporary;
  UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    temporary = folder / temporary_name_for(path);
    // 0666 before the mask: the same permissions a plain create would give the file.
    fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd && errno != EEXIST) return fail(os_error_text(errno));
  }
  if (!fd) return fail(os_error_text(EEXIST));

  auto give_up = [&](int err) {
    fd.reset();
    ::unlink(temporary.c_str());
    return fail(os_error_text(err));
  };
  if (!write_all(fd.get(), content)) return give_up(errno);
  // On disk before it takes the name: after a crash the file is the old one or the whole new one.
  if (::fsync(fd.get()) != 0) return give_up(errno);
  if (::close(fd.release()) != 0) return give_up(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return give_up(errno);
  return {};
}

}  // namespace vellomire::prefs
