/*
 * Writes a file so that readers never see it half written, and checks for or removes a file with
 * "not there" handled as a normal answer. PendingFile owns the temporary file's descriptor and
 * name. Its destructor closes the descriptor and, unless renamed() was called, unlinks the file,
 * so each early return in write_file_atomically leaves no stray file behind.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/os_error.hpp"
#include "core/write_all.hpp"

namespace vellomire::platform {
namespace fs = std::filesystem;

namespace {

// The caller must pass errno as it stood right after the failing call, before anything else can
// change it.
std::string failure(std::string_view what, const fs::path& path, int error_number) {
  return std::string(what) + " " + path.string() + ": " + os_error_text(error_number);
}

// The temporary file until it has been renamed into place; removed when that never happens.
class PendingFile {
 public:
  // mkostemp replaces the six trailing Xs in place, so after create() name_ holds the real name.
  // For example, "/c/app.toml" becomes "/c/app.toml.XXXXXX" in the same folder, which keeps the
  // later rename within one file system.
  explicit PendingFile(const fs::path& target) : name_(target.string() + ".XXXXXX") {}
  ~PendingFile() {
    (void)close();
    if (created_ && !renamed_) ::unlink(name_.c_str());
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  bool create() {
    // O_CLOEXEC keeps the descriptor out of child processes spawned while it is open.
    fd_ = ::mkostemp(name_.data(), O_CLOEXEC);
    created_ = fd_ >= 0;
    return created_;
  }
  bool close() {
    // A second call does nothing and reports success, so the destructor may call it after an
    // explicit close.
    if (fd_ < 0) return true;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0;
  }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  void renamed() { renamed_ = true; }

 private:
  std::string name_;
  int fd_ = -1;
  bool created_ = false;
  bool renamed_ = false;
};

}  // namespace

Result<> write_file_atomically(const fs::path& path, std::string_view content, mode_t mode) {
  std::error_code ec;
  const fs::path folder = path.parent_path();
  fs::create_directories(folder, ec);
  if (ec) return fail("Failed to create " + folder.string() + ": " + os_error_text(ec));

  PendingFile pending(path);
  if (!pending.create()) return fail(failure("Failed to create a file in", folder, errno));
  if (!write_all(pending.fd(), content))
    return fail(failure("Failed to write", pending.name(), errno));
  // mkstemp makes the file private; the entry is meant to be readable like any config file.
  if (::fchmod(pending.fd(), mode) != 0)
    return fail(failure("Failed to set the mode of", pending.name(), errno));
  // The data reaches the disk before the name points at it.
  if (::fsync(pending.fd()) != 0) return fail(failure("Failed to write", pending.name(), errno));
  // A close error can report a write that failed late, so it counts as a failed write.
  if (!pending.close()) return fail(failure("Failed to write", pending.name(), errno));
  if (::rename(pending.name().c_str(), path.c_str()) != 0)
    return fail(failure("Failed to write", path, errno));
  // This is only set after a successful rename, since the temporary name no longer exists from
  // then on.
  pending.renamed();
  return {};
}

Result<bool> file_exists(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means a component of the path is not a folder, so nothing can exist there.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail(failure("Failed to look at", path, errno));
}

Result<> remove_file(const fs::path& path) {
  // A file already gone counts as removed, so calling this twice is harmless.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(failure("Failed to remove", path, errno));
}

}  // namespace vellomire::platform
