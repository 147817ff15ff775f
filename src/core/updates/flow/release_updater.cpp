#include "core/updates/flow/release_updater.hpp"

#include "core/updates/flow/release_check.hpp"
#include "core/updates/formats/signature_check.hpp"
#include "core/updates/transport/archive_download.hpp"
#include "core/updates/transport/endpoint.hpp"

namespace vellomire::updates {
namespace {

// One check's updater: its endpoints are fixed when it is made.
class EndpointChecker final : public SelfUpdater {
 public:
  EndpointChecker(TransferPool& pool, CheckSettings settings)
      : pool_(pool), settings_(std::move(settings)) {}

  boost::asio::awaitable<Result<std::optional<UpdateDescriptor>>> check() override {
    return check_endpoints(pool_, settings_);
  }

 private:
  TransferPool& pool_;
  CheckSettings settings_;
};

}  // namespace

ReleaseUpdater::ReleaseUpdater(ReleaseUpdaterConfig config, std::unique_ptr<HttpClient> client,
                               std::unique_ptr<BundleOps> ops)
    : config_(std::move(config)),
      client_(std::move(client)),
      ops_(std::move(ops)),
      pool_(*client_) {}

ReleaseUpdater::~ReleaseUpdater() {
  pool_.stop();
}

std::string ReleaseUpdater::user_agent() const {
  return "vellomire-updater/" + config_.current_version;
}

Result<std::unique_ptr<SelfUpdater>> ReleaseUpdater::create(std::vector<std::string> endpoints) {
  if (endpoints.empty()) return fail(std::string(kNoEndpointsMessage));
  CheckSettings settings;
  for (const auto& endpoint : endpoints) {
    auto accepted = read_endpoint(endpoint);
    if (!accepted) return fail(accepted.error());
    settings.endpoints.push_back(std::move(*accepted));
  }
  // The bundle is located now, as the check's result will be installed over it.
  auto bundle = bundle_path_for_executable(config_.executable);
  if (!bundle) return fail(bundle.error());
  settings.target = config_.target;
  settings.current_version = config_.current_version;
  settings.pubkey = config_.pubkey;
  settings.user_agent = user_agent();
  return std::make_unique<EndpointChecker>(pool_, std::move(settings));
}

boost::asio::awaitable<Result<>> ReleaseUpdater::download_and_install(
    const UpdateDescriptor& update, ChunkCallback on_chunk, FinishCallback on_finish) {
  // Copies: the caller's descriptor need not outlive the first suspension.
  const std::string url = update.url;
  const std::string pubkey = update.settings.pubkey;
  const std::string signature = update.signature;
  const std::string version = update.version;

  auto bundle = bundle_path_for_executable(config_.executable);
  if (!bundle) co_return fail(bundle.error());
  auto created = make_download_folder(*bundle);
  if (!created) co_return fail(created.error());
  // Removed when this task ends, in every case. The pool's jobs do not hold it: a job's copy
  // can outlive the moment its result arrives, and the folder must be gone when this returns.
  auto folder = std::make_shared<PrivateFolder>(std::move(*created));
  const auto archive = folder->path() / "update.tar.gz";

  // Every argument of a co_await is a named object: g++ 12 destroys temporaries inside a
  // co_await expression twice.
  auto agent = user_agent();
  auto downloaded = co_await download_archive(pool_, url, std::move(agent), archive,
                                              std::move(on_chunk), std::move(on_finish));
  if (!downloaded) co_return fail(downloaded.error());

  std::function<Result<>()> verify = [pubkey, signature, archive, version] {
    return verify_update_archive(pubkey, signature, archive, version);
  };
  auto verified = co_await pool_.run<void>(std::move(verify));
  if (!verified) co_return fail(verified.error());

  std::function<Result<>()> install = [bundle = *bundle, archive, ops = ops_.get()] {
    return install_bundle_from_archive(bundle, archive, *ops);
  };
  auto installed = co_await pool_.run<void>(std::move(install));
  if (!installed) co_return fail(installed.error());
  co_return Result<>{};
}

Result<std::string> updater_pubkey(const nlohmann::json* updater_settings) {
  if (!updater_settings || !updater_settings->is_object())
    return fail("the updater settings are missing");
  auto it = updater_settings->find("pubkey");
  if (it == updater_settings->end() || !it->is_string())
    return fail("the updater settings hold no public key");
  return it->get<std::string>();
}

}  // namespace vellomire::updates
