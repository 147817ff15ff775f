#pragma once
#include "core/result.hpp"

namespace vellomire {
struct App;

// The set-up hook, run once on the main thread when the event loop is ready (the command line
// has been answered before): the tray, the server, then the periodic update check. The server comes
// last of what can fail, so a failed set-up leaves no server running.
Result<> setup(App& app);

// The exit path, on the main thread after the event loop ended: blocks until a server stop has
// finished. Returns at once when no server is recorded.
void stop_server_before_exit(App& app);

}  // namespace vellomire
