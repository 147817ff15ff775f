#pragma once
#include "core/result.hpp"

namespace vellomire::desktop {

// Start at login for the app's own executable, with no extra arguments.
class LoginItems {
 public:
  virtual ~LoginItems() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Result<> enable() = 0;
  virtual Result<> disable() = 0;
};

}  // namespace vellomire::desktop
