#pragma once
#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace vellomire {
struct App;
}

namespace vellomire::updates {

// Asks the release server of the current channel for a newer version.
boost::asio::awaitable<Result<>> check_for_updates(App& app);
// Installs the pending update, if any, and restarts the app.
void install_pending_update(App& app);

}  // namespace vellomire::updates
