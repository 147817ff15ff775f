#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/logging/log.hpp"
#include "core/services/self_updater.hpp"
#include "core/state/app.hpp"
#include "core/supervision/sidecar.hpp"
#include "core/updates/flow/update_actions.hpp"

// Up a floor: the menu shows the installation's progress, and the offer again after a failure.
#include "core/tray/tray_menu.hpp"

namespace vellomire::updates {
namespace {

// The download's progress in the menu. Chunks arrive on a transfer thread, many a second; the
// label changes on the main thread, at most once per interval, and only when the figure moved.
class DownloadProgress {
 public:
  DownloadProgress(App& app, std::string version) : app_(app), version_(std::move(version)) {}

  void on_chunk(std::size_t chunk, std::optional<std::uint64_t> total) {
    std::optional<int> percent;
    {
      std::lock_guard lock(mutex_);
      received_ += chunk;
      if (total && *total > 0)
        percent = static_cast<int>(std::min<std::uint64_t>(received_ * 100 / *total, 100));
      const auto now = std::chrono::steady_clock::now();
      if (shown_ && (now - shown_at_ < kLabelInterval || percent == shown_percent_)) return;
      shown_ = true;
      shown_at_ = now;
      shown_percent_ = percent;
    }
    show(percent);
  }

  // The first label, before any byte has arrived.
  void start() {
    {
      std::lock_guard lock(mutex_);
      shown_ = true;
      shown_at_ = std::chrono::steady_clock::now();
    }
    show(std::nullopt);
  }

  // The item offers the update again. Handed over after every progress label, so it is last.
  void offer_again() {
    (void)app_.shell.run_on_main_thread([&app = app_, version = version_] {
      if (auto shown = tray::show_update_offered(app, version); !shown)
        log::error(log::kUpdater, "Failed to rebuild tray menu: {}", shown.error());
    });
  }

 private:
  static constexpr std::chrono::milliseconds kLabelInterval{500};

  void show(std::optional<int> percent) {
    // A loop that has ended shows nothing any more: the hand-over fails and that is fine.
    (void)app_.shell.run_on_main_thread([&app = app_, version = version_, percent] {
      if (auto shown = tray::show_download_progress(app, version, percent); !shown)
        log::error(log::kUpdater, "Failed to rebuild tray menu: {}", shown.error());
    });
  }

  App& app_;
  const std::string version_;
  std::mutex mutex_;
  std::uint64_t received_ = 0;
  bool shown_ = false;
  std::chrono::steady_clock::time_point shown_at_{};
  std::optional<int> shown_percent_;
};

// Withdraws the stop request so the monitor relaunches the server if it ends later; under the
// slot lock, where a launch and the monitor read it.
void withdraw_stop_request(App& app) {
  auto guard = app.state.sidecar->lock();
  app.state.shutdown_requested.store(false);
}

// The installation is over without a restart: another may start, and checks store updates again.
void installation_over(App& app) {
  auto pending = app.state.pending_update->lock();
  app.state.pending_update->installing.store(false);
}

// Whether something accepts a connection on the server's port on the loopback address.
boost::asio::awaitable<bool> server_answers(std::uint16_t port) {
  namespace ip = boost::asio::ip;
  ip::tcp::socket socket(co_await boost::asio::this_coro::executor);
  const ip::tcp::endpoint endpoint(ip::address_v4::loopback(), port);
  auto [error] =
      co_await socket.async_connect(endpoint, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !error;
}

}  // namespace

boost::asio::awaitable<void> settle_when_server_answers(App& app) {
  constexpr auto kLimit = std::chrono::seconds(60);
  constexpr auto kInterval = std::chrono::milliseconds(100);
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  while (std::chrono::steady_clock::now() < deadline) {
    if (app.state.sidecar->exiting.load()) co_return;
    const bool running = app.state.sidecar->lock()->has_value();
    if (running && co_await server_answers(app.state.port.get())) {
      co_await app.updater.settle();
      co_return;
    }
    pause.expires_after(kInterval);
    co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

void install_pending_update(App& app) {
  // Taken under the lock, so a second choice of the item finds nothing to install. Moved out
  // and reset by hand: g++ 12 sees an uninitialised read in exchanging with an empty optional.
  std::optional<UpdateDescriptor> update;
  {
    auto pending = app.state.pending_update->lock();
    // One installation at a time: a choice while one runs does nothing.
    if (app.state.pending_update->installing.load() || !pending->has_value()) return;
    update.emplace(std::move(**pending));
    pending->reset();
    app.state.pending_update->installing.store(true);
  }
  app.runtime.spawn(install_update(app, std::move(*update)), "update installation");
}

boost::asio::awaitable<void> install_update(App& app, UpdateDescriptor update) {
  log::info(log::kUpdater, "Downloading and installing update...");

  // Everything that takes time happens while the installed server keeps running.
  auto progress = std::make_shared<DownloadProgress>(app, update.version);
  progress->start();
  ChunkCallback on_chunk = [progress](std::size_t chunk, std::optional<std::uint64_t> total) {
    progress->on_chunk(chunk, total);
  };
  auto staged = co_await app.updater.stage(update, std::move(on_chunk), [] {});
  if (!staged) {
    log::error(log::kUpdater, "Failed to install update: {}", staged.error());
    installation_over(app);
    progress->offer_again();
    co_return;
  }

  // The bundle is replaced only while no server of it runs: the server is away for the swap and
  // the restart alone.
  if (!co_await supervision::shutdown_sidecar(app)) {
    // Withdrawn, and the staged files removed, before the record: whoever reads the record finds
    // both done.
    withdraw_stop_request(app);
    staged->reset();
    log::error(log::kUpdater, "Aborting update install because the sidecar did not stop cleanly");
    installation_over(app);
    progress->offer_again();
    co_return;
  }
  // A Quit came while the server stopped: the app leaves as the version it is, and the staged
  // files go. (A Quit once the swap has begun lets it end; the exit path starts the new version
  // under probation.)
  if (app.state.sidecar->exiting.load()) {
    staged->reset();
    log::warn(log::kUpdater, "Aborting update install because the app is quitting");
    installation_over(app);
    co_return;
  }

  auto swapped = co_await app.updater.swap(std::move(*staged));
  if (swapped) {
    log::info(log::kUpdater, "Update installed, restarting...");
    app.shell.request_restart();
    co_return;
  }

  log::error(log::kUpdater, "Failed to install update: {}", swapped.error());
  installation_over(app);
  progress->offer_again();
  // The old version goes on; the launch clears the stop request itself. On the way out (a Quit
  // came meanwhile) the launch starts nothing.
  if (auto relaunched = supervision::spawn_and_monitor_sidecar(app); !relaunched)
    log::error(log::kSidecar, "Failed to restart after update failure: {}", relaunched.error());
}

}  // namespace vellomire::updates
