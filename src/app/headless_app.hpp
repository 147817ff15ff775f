#pragma once
#include <string_view>

#include "platform/run_parts.hpp"

namespace vellomire::app {

// The run without a display, and without Qt: the same supervision as the tray app's (set-up,
// the server, update checks, later starts' "open" over the instance socket, SIGINT, SIGTERM and
// SIGHUP as the exit requests) on a plain loop of the core on this (the main) thread, then the
// same exit path: no more requests taken, the server stopped, the runtime stopped, the restart
// started when one was asked for. `why` is the warning that says why there is no tray icon.
// Returns the exit status; the caller ends the process.
inline constexpr std::string_view kNoDisplay = "No display available; running without a tray icon";
int run_headless_app(int argc, char** argv, const platform::RunParts& parts,
                     std::string_view why = kNoDisplay);

}  // namespace vellomire::app
