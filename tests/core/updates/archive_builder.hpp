#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vellomire::test {

// One tar entry, written as it is: any name, kind and mode, whatever the disk would allow.
struct TarEntry {
  std::string name;
  mode_t type = S_IFREG;  // S_IFREG, S_IFDIR, S_IFLNK, S_IFCHR, S_IFBLK, S_IFIFO
  mode_t perm = 0644;
  std::string data;      // regular files
  std::string link;      // symbolic links: the target
  std::string hardlink;  // when set, a hard link to this name
};

inline TarEntry file(std::string name, std::string data, mode_t perm = 0644) {
  return {std::move(name), S_IFREG, perm, std::move(data), {}, {}};
}
inline TarEntry folder(std::string name, mode_t perm = 0755) {
  return {std::move(name), S_IFDIR, perm, {}, {}, {}};
}
inline TarEntry symlink(std::string name, std::string target) {
  return {std::move(name), S_IFLNK, 0777, {}, std::move(target), {}};
}

// A gzip-compressed tar (pax) archive of the entries.
void write_tar_gz(const std::filesystem::path& path, const std::vector<TarEntry>& entries);
std::string tar_gz(const std::vector<TarEntry>& entries);

}  // namespace vellomire::test
