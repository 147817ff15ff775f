#pragma once

namespace vellomire {

// The whole life of the app: start-up, the event loop, the exit path. Returns the exit status.
int run(int argc, char** argv);

}  // namespace vellomire
