#pragma once
#include <sys/mount.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace vellomire::test {

// A small filesystem of its own (tmpfs) mounted on an empty folder, to see what a full disk
// does. Mounting needs root (or a mount namespace); where it is refused, `mounted()` is false
// and the test skips. Unmounted when it goes.
class SmallDisk {
 public:
  SmallDisk(std::filesystem::path folder, std::size_t bytes, std::size_t files = 0)
      : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (files > 0) options += ",nr_inodes=" + std::to_string(files);
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = std::error_code(errno, std::system_category()).message();
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const std::string& why_not() const { return why_; }
  [[nodiscard]] const std::filesystem::path& path() const { return folder_; }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace vellomire::test
