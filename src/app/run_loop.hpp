#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/run_parts.hpp"
#include "core/app/loop_shell.hpp"

namespace vellomire::app {

// The one run: makes the parts once (the runtime, the process runner, the login items, the URL
// opener, the updater and the application handle) and runs them with `shell`, the tray's or the
// headless one: set-up once the loop runs, later starts' "open" over the instance socket, then
// the exit path (no more requests taken, the server stopped, the runtime stopped, the shell
// gone, the restart started when one was asked for). `args` is the command line as the process
// got it, which a restart passes on. Returns the exit status; the caller ends the process.
int run_loop(std::unique_ptr<LoopShell> shell, const RunParts& parts,
             const std::vector<std::string>& args);

// The shell of a run without a display, and without Qt: a plain loop of the core on this (the
// main) thread, with SIGINT, SIGTERM and SIGHUP as the exit requests. `why` is the warning,
// logged now, that says why there is no tray icon.
inline constexpr std::string_view kNoDisplay = "No display available; running without a tray icon";
std::unique_ptr<LoopShell> make_headless_shell(std::string_view why = kNoDisplay);

}  // namespace vellomire::app
