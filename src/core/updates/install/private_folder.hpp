#pragma once
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace vellomire::updates {

// A folder only this user can enter (mkdtemp, mode 0700), removed with all it holds when the
// object goes.
class PrivateFolder {
 public:
  // A new folder inside `parent`, named `prefix` and six random characters.
  static Result<PrivateFolder> create(const std::filesystem::path& parent, std::string_view prefix);

  PrivateFolder(PrivateFolder&& other) noexcept;
  PrivateFolder& operator=(PrivateFolder&& other) noexcept;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Leaves the folder in place when the object goes.
  void keep() { path_.clear(); }

 private:
  explicit PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}
  void remove();
  std::filesystem::path path_;
};

}  // namespace vellomire::updates
