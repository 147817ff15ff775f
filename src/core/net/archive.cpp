/*
 * Judges archive entry names on their text alone, through components(), which splits on '/' and
 * drops empty and '.' parts.
 */
#include "core/net/archive.hpp"

#include <string>

namespace vellomire::net {
namespace {

namespace fs = std::filesystem;

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

}  // namespace

Result<fs::path> entry_destination(std::string_view entry_name) {
  if (entry_name.starts_with('/')) return fail("has an absolute path");
  const auto parts = components(entry_name);
  fs::path relative;
  // Example: "pkg/./bin//tool" becomes bin/tool, and "pkg/" becomes the empty path.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // ".." is refused even as the first component, which is otherwise dropped.
    if (parts[i] == "..") return fail("has a \"..\" component");
    if (i > 0) relative /= parts[i];
  }
  return relative;
}

bool link_stays_inside(const fs::path& link, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  // Starts from the link's folder; each ".." pops one part, and a pop past the extraction folder
  // fails.
  std::vector<std::string_view> stack;
  const std::string folder = link.parent_path().string();
  for (const auto part : components(folder)) stack.push_back(part);
  // Example: link bin/tool with target ../lib/x ends inside, while ../../x fails.
  for (const auto part : components(target)) {
    if (part != "..") {
      stack.push_back(part);
    } else if (stack.empty()) {
      return false;
    } else {
      stack.pop_back();
    }
  }
  return true;
}

}  // namespace vellomire::net
