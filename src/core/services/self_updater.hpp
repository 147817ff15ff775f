#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/services/update_descriptor.hpp"

namespace vellomire::updates {

// One updater, created for one check with its endpoint list fixed.
class SelfUpdater {
 public:
  virtual ~SelfUpdater() = default;
  // Nothing when the release manifest offers no newer version for this platform.
  virtual boost::asio::awaitable<Result<std::optional<UpdateDescriptor>>> check() = 0;
};

// Called once per downloaded chunk with its length and the announced total length, if any.
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;
// Called once the whole archive has arrived.
using FinishCallback = std::function<void()>;

// An update downloaded, verified, unpacked and checked beside the installed bundle, not yet in
// its place. Dropping it removes what was staged.
class StagedUpdate {
 public:
  virtual ~StagedUpdate() = default;
  [[nodiscard]] virtual const std::string& version() const = 0;
};

// The self-updater as the update check and installation see it. The real one speaks HTTPS to
// the release server and replaces the installed bundle; tests substitute a fake.
class UpdaterService {
 public:
  virtual ~UpdaterService() = default;
  // An updater from the build's "updater" settings with the endpoint list replaced. Fails with
  // the message of the setting it cannot use (an endpoint that is not https, no endpoint, ...).
  virtual Result<std::unique_ptr<SelfUpdater>> create(std::vector<std::string> endpoints) = 0;
  // While the installed version runs: checks that the bundle's folder holds only the app,
  // downloads the archive beside it, verifies its signature with the descriptor's public key
  // and the signed version, unpacks it and checks what it unpacked. The installed bundle is
  // not touched.
  virtual boost::asio::awaitable<Result<std::unique_ptr<StagedUpdate>>> stage(
      const UpdateDescriptor& update, ChunkCallback on_chunk, FinishCallback on_finish) = 0;
  // Puts a staged update in the installed bundle's place, once no server of the installed one
  // runs. The replaced bundle is kept beside it until the new version has started.
  virtual boost::asio::awaitable<Result<>> swap(std::unique_ptr<StagedUpdate> staged) = 0;
  // Once this version's server answers: ends an update's probation and removes what earlier
  // installations left beside the bundle.
  virtual boost::asio::awaitable<void> settle() { co_return; }
  // This installation's number in [0, 1) for staged rollouts: a release is offered by the
  // periodic check when the number lies below the release's share.
  virtual double rollout_number() { return 0.0; }
};

}  // namespace vellomire::updates
