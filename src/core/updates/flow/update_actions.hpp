#pragma once
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/services/update_descriptor.hpp"

namespace vellomire {
struct App;
}

namespace vellomire::updates {

// The release manifest of a channel on the release server `host` (a name, optionally :port).
std::string channel_endpoint(std::string_view host, std::string_view channel);

// Who asked for a check. A release that is rolling out to a share of installations is offered
// by a periodic check only to the installations whose number lies below that share; the user's
// own "Check for Updates" is offered it regardless.
enum class CheckAsker { Periodic, User };

// Asks the release server of the current channel for a newer version. A newer one is stored as
// the pending update and the menu is rebuilt on the main thread to offer it. Success whether
// or not an update was found.
boost::asio::awaitable<Result<>> check_for_updates(App& app,
                                                   CheckAsker asker = CheckAsker::Periodic);

// The periodic check: the first one after the first-check delay, each later one a check
// interval after the previous one ended. Runs until the runtime stops.
boost::asio::awaitable<void> periodic_update_check(App& app);
// Starts the periodic check as a detached task; returns at once.
void start_periodic_update_check(App& app);

// Once the server answers on its port (looked at for at most a minute), has the self-updater
// settle: an update on probation is kept, and leftovers of earlier installations go. Started
// as a detached task by the set-up hook after the first launch.
boost::asio::awaitable<void> settle_when_server_answers(App& app);

// Main thread: takes the pending update, if any, and starts its installation without waiting.
void install_pending_update(App& app);
// Has the self-updater download, verify and unpack `update` beside the bundle while the server
// runs, then stops the server, swaps the bundles and asks the shell to restart; when the swap
// fails, launches the server again. The menu's update item shows the download's progress.
boost::asio::awaitable<void> install_update(App& app, UpdateDescriptor update);

}  // namespace vellomire::updates
