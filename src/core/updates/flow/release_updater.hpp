#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/updates/flow/self_updater.hpp"
#include "core/updates/formats/platform_target.hpp"
#include "core/updates/install/bundle_install.hpp"
#include "core/updates/transport/http_client.hpp"
#include "core/updates/transport/transfer_pool.hpp"

namespace vellomire::updates {

inline constexpr std::string_view kNoEndpointsMessage = "Updater does not have any endpoints set.";

struct ReleaseUpdaterConfig {
  std::string pubkey;                // Base64 of the minisign public-key file
  std::string current_version;       // the running version
  std::filesystem::path executable;  // the running executable; locates the installed bundle
  UpdateTarget target;
};

// The self-updater that speaks HTTPS to the release server: it checks endpoints for a release
// manifest, and downloads, verifies and installs the archive a check found. Transfers, the
// signature check and the installation run on a small pool of their own, never on a worker of
// the task runtime.
//
// Destroy it before the runtime whose tasks await it: destruction aborts running transfers and
// waits for the pool.
class ReleaseUpdater final : public UpdaterService {
 public:
  ReleaseUpdater(ReleaseUpdaterConfig config, std::unique_ptr<HttpClient> client,
                 std::unique_ptr<BundleOps> ops);
  ~ReleaseUpdater() override;

  Result<std::unique_ptr<SelfUpdater>> create(std::vector<std::string> endpoints) override;
  // The chunk callback runs on a thread of the updater's pool, the finish callback on the
  // awaiting task's executor.
  boost::asio::awaitable<Result<>> download_and_install(const UpdateDescriptor& update,
                                                        ChunkCallback on_chunk,
                                                        FinishCallback on_finish) override;

 private:
  [[nodiscard]] std::string user_agent() const;

  ReleaseUpdaterConfig config_;
  std::unique_ptr<HttpClient> client_;
  std::unique_ptr<BundleOps> ops_;
  TransferPool pool_;  // last: stopped first, while the client and the operations still exist
};

// The public key from the build's "updater" settings ({"endpoints": [...], "pubkey": "..."}).
Result<std::string> updater_pubkey(const nlohmann::json* updater_settings);

}  // namespace vellomire::updates
