#pragma once
#include <string>

namespace vellomire::updates {

// An available update as the release manifest describes it for this platform.
struct UpdateDescriptor {
  std::string version;
  std::string url;
  std::string signature;
};

}  // namespace vellomire::updates
