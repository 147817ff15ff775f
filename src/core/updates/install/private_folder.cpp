/*
 * Creates a uniquely named folder with mkdtemp and removes it recursively when the owning object
 * is destroyed or assigned over; an empty path marks an object that owns nothing.
 */
#include "core/updates/install/private_folder.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "core/os_error.hpp"

namespace vellomire::updates {

Result<PrivateFolder> PrivateFolder::create(const std::filesystem::path& parent,
                                            std::string_view prefix) {
  // mkdtemp replaces the six trailing X's in place, so afterwards the pattern holds the created
  // folder's path.
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data()))
    return fail("could not create a folder in " + parent.string() + ": " + os_error_text(errno));
  return PrivateFolder(std::filesystem::path(pattern));
}

// The source is left with an empty path so that its destructor removes nothing.
PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
  if (this != &other) {
    // The folder this object already owns is removed before it takes the other's.
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

PrivateFolder::~PrivateFolder() {
  remove();
}

void PrivateFolder::remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  // Errors are ignored because this runs from the destructor; a folder that cannot be removed
  // stays behind.
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

}  // namespace vellomire::updates
