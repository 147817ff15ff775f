#pragma once

namespace vellomire {

// The whole life of the app: start-up, the event loop, the exit path. Ends the process with the
// exit status, without the libraries' static destructors.
[[noreturn]] void run(int argc, char** argv);

}  // namespace vellomire
