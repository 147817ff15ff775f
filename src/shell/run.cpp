#include "shell/run.hpp"

namespace vellomire {
int run(int, char**) { return 0; }
}  // namespace vellomire
