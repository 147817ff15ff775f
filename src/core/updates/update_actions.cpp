#include "core/updates/update_actions.hpp"

namespace vellomire::updates {

// The self-updater is not wired in yet: a check finds nothing and there is nothing to install.
boost::asio::awaitable<Result<>> check_for_updates(App& /*app*/) {
  co_return Result<>{};
}

void install_pending_update(App& /*app*/) {}

}  // namespace vellomire::updates
