#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/logging/log.hpp"
#include "core/services/self_updater.hpp"
#include "core/state/app.hpp"
#include "core/updates/flow/rollout.hpp"
#include "core/updates/flow/update_actions.hpp"

// Up a floor: a found update rebuilds the menu that offers it.
#include "core/tray/tray_menu.hpp"

namespace vellomire::updates {
namespace {

boost::asio::awaitable<void> pause(std::chrono::milliseconds length) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, length);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// On the main thread: the third item becomes the update. A failure leaves the menu as it was.
void offer_update(App& app, const std::string& version) {
  if (auto rebuilt = tray::rebuild_tray_menu(app, version); !rebuilt)
    log::error(log::kUpdater, "Failed to rebuild tray menu: {}", rebuilt.error());
}

// Whether a periodic check may offer `update`: a release rolling out to a share of
// installations reaches this one only when its number lies below that share.
bool rollout_reaches(App& app, const UpdateDescriptor& update) {
  if (update.rollout >= 1.0 || offered_in_rollout(app.updater.rollout_number(), update.rollout))
    return true;
  log::info(log::kUpdater,
            "Version {} is rolling out to {} % of installations and is not offered here yet",
            update.version, rollout_percent_text(update.rollout));
  return false;
}

}  // namespace

std::string channel_endpoint(std::string_view host, std::string_view channel) {
  return fmt::format("https://{}/channels/{}.json", host, channel);
}

boost::asio::awaitable<Result<>> check_for_updates(App& app, CheckAsker asker) {
  // Read at every check, so a channel changed on the command line applies to the next one.
  const std::string channel = app.preferences.read_release_channel();
  const std::string endpoint = channel_endpoint(app.manifest.release_host, channel);
  log::info(log::kUpdater, "Checking for updates on {} channel: {}", channel, endpoint);

  if (auto url = boost::urls::parse_absolute_uri(endpoint); !url)
    co_return fail(url.error().message());

  auto updater = app.updater.create(std::vector<std::string>{endpoint});
  if (!updater) co_return fail(updater.error());
  auto found = co_await (*updater)->check();
  if (!found) co_return fail(found.error());

  if (!*found) {
    // An update found earlier stays offered.
    log::info(log::kUpdater, "Already on latest version");
    co_return Result<>{};
  }

  const std::string version = (*found)->version;
  if (asker == CheckAsker::Periodic && !rollout_reaches(app, **found)) co_return Result<>{};
  log::info(log::kUpdater, "Update available: v{}", version);
  {
    // An installation under way is left alone: no second descriptor, no rebuilt menu.
    auto pending = app.state.pending_update->lock();
    if (app.state.pending_update->installing.load()) {
      log::info(log::kUpdater, "Not offering version {} while an installation runs", version);
      co_return Result<>{};
    }
    *pending = std::move(**found);
  }

  // Menu objects belong to the main thread; the check does not wait for the rebuild.
  auto handed = app.shell.run_on_main_thread([&app, version] { offer_update(app, version); });
  if (!handed) co_return fail(handed.error());
  co_return Result<>{};
}

boost::asio::awaitable<void> periodic_update_check(App& app) {
  co_await pause(app.update_timings.first_check_delay);
  for (;;) {
    if (auto checked = co_await check_for_updates(app); !checked)
      log::error(log::kUpdater, "Check failed: {}", checked.error());
    // A failed check is not retried sooner; a check that hung delays the next one as long.
    co_await pause(app.update_timings.check_interval);
  }
}

void start_periodic_update_check(App& app) {
  app.runtime.spawn(periodic_update_check(app), "periodic update check");
}

}  // namespace vellomire::updates
