#pragma once
#include <cstdio>
#include <string>

namespace vellomire::test {

// The GNU build id as binutils reads it from the file; empty when it has none.
inline std::string readelf_build_id(const std::string& path) {
  std::string out;
  if (FILE* pipe = ::popen(("readelf -n '" + path + "' 2>/dev/null").c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
      std::string text = line;
      auto at = text.find("Build ID: ");
      if (at != std::string::npos)
        out = text.substr(at + 10, text.find_last_not_of(" \n") - at - 9);
    }
    ::pclose(pipe);
  }
  return out;
}

}  // namespace vellomire::test
