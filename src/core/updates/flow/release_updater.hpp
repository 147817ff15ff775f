#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/services/self_updater.hpp"
#include "core/services/update_timings.hpp"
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
  // The app's state folder: where a version that failed to start is remembered. None: nothing
  // is remembered.
  std::filesystem::path state_folder{};
  std::chrono::milliseconds check_deadline = kCheckDeadline;  // of each check; tests shorten it
  // Release manifests are taken only with a valid signature beside them.
  bool require_signed_manifest = false;
};

// A swap that happened: the new version is in the bundle's place, the replaced one waits in
// its private folder beside it until the new version has started.
struct SwappedBundle {
  std::filesystem::path bundle;
  std::filesystem::path previous;  // the replaced bundle
  std::filesystem::path staging;   // the private folder that holds it
  std::string version;             // the new version
  std::string previous_version;
};

// The file in the state folder that names a version that did not start; it is not offered again
// until another one is announced.
inline constexpr std::string_view kFailedVersionFile = "update-failed-version";

// The version that file names; none when there is no such file or it cannot be read as one.
std::optional<std::string> remembered_failed_version(const std::filesystem::path& state_folder);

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
  boost::asio::awaitable<Result<std::unique_ptr<StagedUpdate>>> stage(
      const UpdateDescriptor& update, ChunkCallback on_chunk, FinishCallback on_finish) override;
  boost::asio::awaitable<Result<>> swap(std::unique_ptr<StagedUpdate> staged) override;
  boost::asio::awaitable<void> settle() override;
  // Kept in the state folder; read once per process.
  double rollout_number() override;
  // Stage and swap in one go, the replaced bundle removed at once: for callers that do not
  // watch the new version start.
  boost::asio::awaitable<Result<>> download_and_install(const UpdateDescriptor& update,
                                                        ChunkCallback on_chunk,
                                                        FinishCallback on_finish);

  // Aborts the transfers and unpacks under way and waits for the pool's jobs: a swap that began
  // has ended, and swapped() tells whether it happened. For the exit path.
  void finish();

  // The last swap, for the exit path that starts the new version and watches it.
  [[nodiscard]] std::optional<SwappedBundle> swapped() const;

 private:
  [[nodiscard]] std::string user_agent() const;

  std::mutex rollout_mutex_;
  std::optional<double> rollout_number_;

  mutable std::mutex swapped_mutex_;
  std::optional<SwappedBundle> swapped_;

  ReleaseUpdaterConfig config_;
  std::unique_ptr<HttpClient> client_;
  std::unique_ptr<BundleOps> ops_;
  TransferPool pool_;  // last: stopped first, while the client and the operations still exist
};

// The public key from the build's "updater" settings ({"endpoints": [...], "pubkey": "..."}).
Result<std::string> updater_pubkey(const nlohmann::json* updater_settings);

}  // namespace vellomire::updates
