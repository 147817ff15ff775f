#include "core/updates/flow/release_updater.hpp"

#include <algorithm>

#include "core/logging/log.hpp"
#include "core/prefs/pref_file.hpp"
#include "core/text/text.hpp"
#include "core/updates/delta/delta_stage.hpp"
#include "core/updates/flow/probation.hpp"
#include "core/updates/flow/release_check.hpp"
#include "core/updates/flow/rollout.hpp"
#include "core/updates/formats/signature_check.hpp"
#include "core/updates/install/bundle_identity.hpp"
#include "core/updates/install/bundle_install.hpp"
#include "core/updates/transport/archive_download.hpp"
#include "core/updates/transport/endpoint.hpp"

// g++ 12 takes Asio's coroutine frame allocator, inlined, for a mismatched new and delete
// (aligned_alloc and a sized delete that Asio pairs with it): a false report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vellomire::updates {

namespace fs = std::filesystem;

std::optional<std::string> remembered_failed_version(const fs::path& state_folder) {
  if (state_folder.empty()) return std::nullopt;
  auto text = prefs::read_small_file(state_folder / kFailedVersionFile);
  if (!text) return std::nullopt;
  std::string version = *text;
  while (!version.empty() && (version.back() == '\n' || version.back() == '\r')) version.pop_back();
  if (version.empty()) return std::nullopt;
  return version;
}

namespace {

// One check's updater: its endpoints are fixed when it is made.
class EndpointChecker final : public SelfUpdater {
 public:
  EndpointChecker(TransferPool& pool, CheckSettings settings, fs::path state_folder)
      : pool_(pool), settings_(std::move(settings)), state_folder_(std::move(state_folder)) {}

  boost::asio::awaitable<Result<std::optional<UpdateDescriptor>>> check() override {
    auto settings = settings_;
    auto found = co_await check_endpoints(pool_, std::move(settings));
    co_return unless_failed_before(std::move(found));
  }

 private:
  // A version that could not start is not offered again until another one is announced.
  Result<std::optional<UpdateDescriptor>> unless_failed_before(
      Result<std::optional<UpdateDescriptor>> found) const {
    if (!found || !*found) return found;
    auto failed = remembered_failed_version(state_folder_);
    if (failed && *failed == (*found)->version) {
      log::warn(log::kUpdater, "Not offering version {} again: it did not start",
                text::bounded((*found)->version));
      return std::optional<UpdateDescriptor>{};
    }
    if (failed) {
      std::error_code ignored;
      fs::remove(state_folder_ / kFailedVersionFile, ignored);
    }
    return found;
  }

  TransferPool& pool_;
  CheckSettings settings_;
  fs::path state_folder_;
};

// An update unpacked beside the bundle, waiting for the swap.
class ReleaseStaged final : public StagedUpdate {
 public:
  ReleaseStaged(Staging staged_in, fs::path installed, std::string new_version,
                std::string old_version, ArchiveContents contents)
      : staging(std::move(staged_in)),
        bundle(std::move(installed)),
        version_(std::move(new_version)),
        previous_version(std::move(old_version)),
        unpacked(std::move(contents)) {}
  [[nodiscard]] const std::string& version() const override { return version_; }

  Staging staging;
  fs::path bundle;
  std::string version_;
  std::string previous_version;
  ArchiveContents unpacked;  // what the archive listed, checked again before the swap
};

// "a", "b", "c" and 4 more: enough to recognise, never a flood.
std::string few_names(const std::vector<std::string>& names) {
  constexpr std::size_t kShown = 3;
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < kShown; ++i) {
    if (i > 0) text += ", ";
    text += text::bounded_quoted(names[i], 64);
  }
  if (names.size() > kShown) text += " and " + std::to_string(names.size() - kShown) + " more";
  return text;
}

// Only a folder that holds nothing but the app may be replaced: a user who keeps the app beside
// files of their own keeps them.
Result<bundle::BundleIdentity> installed_identity(const fs::path& bundle) {
  auto identity = bundle::read_bundle_identity(bundle);
  if (!identity)
    return fail(bundle.string() +
                " cannot be told apart from files that are not part of the "
                "app: " +
                identity.error());
  auto foreign = bundle::foreign_entries(bundle, *identity);
  if (!foreign) return fail(foreign.error());
  if (!foreign->empty())
    return fail(bundle.string() +
                " holds files that are not part of the app: " + few_names(*foreign));
  return identity;
}

// The unpacked bundle must be this app, for this platform, at the announced version: the
// signature binds the version only.
Result<> check_unpacked(const fs::path& unpacked, const bundle::BundleIdentity& installed,
                        const std::string& platform, const std::string& announced) {
  auto identity = bundle::read_bundle_identity(unpacked);
  if (!identity) return fail("The update's bundle has no usable identity: " + identity.error());
  if (identity->identifier != installed.identifier)
    return fail("The update's bundle is " + text::bounded_quoted(identity->identifier) + ", not " +
                text::bounded_quoted(installed.identifier));
  if (identity->platform != platform)
    return fail("The update's bundle is built for " + text::bounded_quoted(identity->platform) +
                ", not " + text::bounded_quoted(platform));
  std::string_view version = identity->version;
  while (version.starts_with('v')) version.remove_prefix(1);
  if (version != announced)
    return fail("The update's bundle holds version " + text::bounded_quoted(identity->version) +
                " but the update endpoint announced version " + text::bounded_quoted(announced));
  auto foreign = bundle::foreign_entries(unpacked, *identity);
  if (!foreign) return fail(foreign.error());
  if (!foreign->empty())
    return fail("The update's bundle holds entries its identity does not name: " +
                few_names(*foreign));
  return {};
}

// What a staging starts from: the installed bundle, checked to hold only the app, and a new
// private folder beside it.
struct Prepared {
  fs::path bundle;
  bundle::BundleIdentity identity;
  std::shared_ptr<Staging> staging;
};

Result<Prepared> prepare_staging(const fs::path& executable) {
  auto bundle = bundle_path_for_executable(executable);
  if (!bundle) return fail(bundle.error());
  auto identity = installed_identity(*bundle);
  if (!identity) return fail(identity.error());
  auto created = Staging::create(*bundle);
  if (!created) return fail(created.error());
  return Prepared{*bundle, std::move(*identity), std::make_shared<Staging>(std::move(*created))};
}

// The checks of a staged bundle, however it was made: this app at the announced version, and
// the bundle's folder once more: files the user added during the download are found while the
// server still runs (the swap looks again after its stop).
Result<> check_staged(const fs::path& incoming, const fs::path& bundle,
                      const bundle::BundleIdentity& installed, const std::string& platform,
                      const std::string& version) {
  if (auto checked = check_unpacked(incoming, installed, platform, version); !checked)
    return fail(checked.error());
  if (auto still = installed_identity(bundle); !still) return fail(still.error());
  return {};
}

Result<ArchiveContents> unpack_and_check_all(const fs::path& archive, const fs::path& incoming,
                                             const fs::path& bundle,
                                             const bundle::BundleIdentity& installed,
                                             const std::string& platform,
                                             const std::string& version, std::stop_token stop) {
  auto extracted = unpack_into(archive, incoming, std::move(stop));
  if (!extracted) return extracted;
  // The archive is not needed any more; its room goes back before the swap.
  std::error_code ignored;
  fs::remove(archive, ignored);
  if (auto checked = check_staged(incoming, bundle, installed, platform, version); !checked)
    return fail(checked.error());
  return extracted;
}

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
  settings.deadline = config_.check_deadline;
  settings.require_signed_manifest = config_.require_signed_manifest;
  return std::make_unique<EndpointChecker>(pool_, std::move(settings), config_.state_folder);
}

boost::asio::awaitable<Result<std::unique_ptr<StagedUpdate>>> ReleaseUpdater::stage(
    const UpdateDescriptor& update, ChunkCallback on_chunk, FinishCallback on_finish) {
  using Staged = std::unique_ptr<StagedUpdate>;
  // Copies: the caller's descriptor need not outlive the first suspension.
  const std::string url = update.url;
  const std::string pubkey = update.settings.pubkey;
  const std::string signature = update.signature;
  const std::string version = update.version;

  // The staging folder is removed when this task ends unless handed on. The pool's jobs do not
  // hold it: a job's copy can outlive the moment its result arrives, and the folder must be
  // gone when this returns.
  auto prepared = prepare_staging(config_.executable);
  if (!prepared) co_return fail(prepared.error());
  const auto archive = prepared->staging->archive();
  const auto keys = platform_keys(config_.target);
  const std::string platform = keys.size() > 1 ? keys[1] : keys.front();

  // A delta from the running version first; whatever goes wrong with it, the full archive.
  delta::DeltaStaging by_delta{
      prepared->staging->folder() / "update.delta",
      prepared->staging->incoming(),
      prepared->bundle,
      user_agent(),
      keys,
      [incoming = prepared->staging->incoming(), bundle = prepared->bundle,
       installed = prepared->identity, platform,
       version] { return check_staged(incoming, bundle, installed, platform, version); }};
  auto descriptor = update;
  auto delta_chunks = on_chunk;
  auto outcome = co_await delta::stage_from_delta(pool_, std::move(descriptor), std::move(by_delta),
                                                  std::move(delta_chunks));
  if (outcome.contents) {
    if (on_finish) on_finish();
    Staged staged =
        std::make_unique<ReleaseStaged>(std::move(*prepared->staging), prepared->bundle, version,
                                        prepared->identity.version, std::move(*outcome.contents));
    co_return staged;
  }
  // The progress goes on from the delta's bytes to the end of the archive's.
  if (outcome.received > 0 && on_chunk)
    on_chunk = [on_chunk, before = outcome.received](std::size_t chunk,
                                                     std::optional<std::uint64_t> total) {
      on_chunk(chunk, total ? std::optional(*total + before) : std::nullopt);
    };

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

  std::function<Result<ArchiveContents>()> unpack =
      [archive, incoming = prepared->staging->incoming(), bundle = prepared->bundle,
       installed = prepared->identity, platform, version, stop = pool_.stop_token()] {
        return unpack_and_check_all(archive, incoming, bundle, installed, platform, version, stop);
      };
  auto unpacked = co_await pool_.run<ArchiveContents>(std::move(unpack));
  if (!unpacked) co_return fail(unpacked.error());

  Staged staged =
      std::make_unique<ReleaseStaged>(std::move(*prepared->staging), prepared->bundle, version,
                                      prepared->identity.version, std::move(*unpacked));
  co_return staged;
}

boost::asio::awaitable<Result<>> ReleaseUpdater::swap(std::unique_ptr<StagedUpdate> staged) {
  std::shared_ptr<ReleaseStaged> ours(dynamic_cast<ReleaseStaged*>(staged.get()));
  if (!ours) co_return fail("the update was not staged by this updater");
  (void)staged.release();
  // The swap is recorded by the job itself: should the app be on its way out meanwhile, the
  // exit path still learns of a swap that happened, once the pool has stopped.
  std::function<Result<fs::path>()> swap_job = [this, ours,
                                                ops = ops_.get()]() -> Result<fs::path> {
    // A refused swap takes its staged files away here and now: the last reference to the
    // update may otherwise go later, on whichever thread lets go of this job.
    auto discard = [&ours] { [[maybe_unused]] const auto gone = std::move(ours->staging); };
    // Files the user put in the bundle's folder since the download are kept, as before it.
    if (auto identity = installed_identity(ours->bundle); !identity) {
      discard();
      return fail(identity.error());
    }
    auto previous = swap_staged(ours->bundle, ours->staging, ours->unpacked, *ops);
    if (!previous) {
      discard();
      return previous;
    }
    // The replaced bundle stays until the new version has started.
    const auto folder = ours->staging.folder();
    ours->staging.keep();
    std::lock_guard lock(swapped_mutex_);
    swapped_ =
        SwappedBundle{ours->bundle, *previous, folder, ours->version(), ours->previous_version};
    return previous;
  };
  auto previous = co_await pool_.run<fs::path>(std::move(swap_job));
  if (!previous) co_return fail(previous.error());
  co_return Result<>{};
}

boost::asio::awaitable<Result<>> ReleaseUpdater::download_and_install(
    const UpdateDescriptor& update, ChunkCallback on_chunk, FinishCallback on_finish) {
  auto staged = co_await stage(update, std::move(on_chunk), std::move(on_finish));
  if (!staged) co_return fail(staged.error());
  auto swapped_now = co_await swap(std::move(*staged));
  if (!swapped_now) co_return swapped_now;
  std::optional<SwappedBundle> done;
  {
    std::lock_guard lock(swapped_mutex_);
    done = std::exchange(swapped_, std::nullopt);
  }
  if (done) {
    std::error_code ignored;
    fs::remove_all(done->staging, ignored);
  }
  co_return Result<>{};
}

boost::asio::awaitable<void> ReleaseUpdater::settle() {
  auto bundle = bundle_path_for_executable(config_.executable);
  if (!bundle) co_return;
  // Removing a bundle takes a while: on the pool, never on a worker of the runtime.
  std::function<Result<>()> job = [bundle = *bundle, state = config_.state_folder] {
    if (auto ended = settle_after_start(bundle, state))
      log::info(log::kUpdater, "Version {} started; removed version {}", ended->version,
                ended->previous_version);
    return Result<>{};
  };
  (void)co_await pool_.run<void>(std::move(job));
}

double ReleaseUpdater::rollout_number() {
  std::lock_guard lock(rollout_mutex_);
  if (!rollout_number_) rollout_number_ = installation_rollout_number(config_.state_folder);
  return *rollout_number_;
}

void ReleaseUpdater::finish() {
  pool_.stop();
}

std::optional<SwappedBundle> ReleaseUpdater::swapped() const {
  std::lock_guard lock(swapped_mutex_);
  return swapped_;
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
