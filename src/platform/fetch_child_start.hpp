#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/updates/transport/fetch_child.hpp"

namespace vellomire::platform {

// How the end of a child is seen: through a pidfd where the system offers one, or by a thread
// that waits for it, as on systems without pidfds.
enum class ExitWatch { Best, WaitingThread };

// Starts `program` with `args` (args[0] included) as the child of one transfer: one end of a
// connected socket is its standard input and output, standard error goes to /dev/null, and it
// gets no other descriptor of the app, a process group of its own, no blocked signal and the
// default SIGPIPE action (a child whose parent has gone ends at its next write).
Result<updates::FetchChild> start_fetch_child(const std::filesystem::path& program,
                                              const std::vector<std::string>& args,
                                              ExitWatch watch = ExitWatch::Best);

// The app's own executable in its transfer mode. The executable is looked up at each start, as
// the transfer module is: a process whose bundle an update moved aside runs its own build.
updates::FetchChildStarter own_fetch_child_starter();

}  // namespace vellomire::platform
