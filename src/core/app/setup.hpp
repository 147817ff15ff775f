#pragma once
#include "core/result.hpp"

namespace vellomire {
struct App;

// The set-up hook, run once on the main thread when the event loop is ready (the command line
// has been answered before): the tray, the server, then the periodic update check. The server comes
// last of what can fail, so a failed set-up leaves no server running.
Result<> setup(App& app);

// The exit path, on the main thread after the event loop ended and once nothing serves the
// instance socket any more: blocks until a server stop has finished (at once when no server is
// recorded), stops the runtime's tasks and threads, and lets go of the menu handles, which live
// in the state, before the shell that made their items goes.
void finish_run(App& app);

}  // namespace vellomire
