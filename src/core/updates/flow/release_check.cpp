#include "core/updates/flow/release_check.hpp"

#include <functional>
#include <memory>
#include <string>

#include "core/logging/log.hpp"
#include "core/text/text.hpp"
#include "core/updates/flow/manifest_check.hpp"
#include "core/updates/transport/endpoint.hpp"

namespace vellomire::updates {
namespace {

// A manifest is a few kilobytes; a body far beyond that is not one, and is not kept.
constexpr std::size_t kMaxManifestSize = 16 * 1024 * 1024;

struct ManifestBody {
  std::string text;
  bool too_large = false;
};

bool is_success(int status) {
  return status >= 200 && status <= 299;
}

// What the pool's job made of a body: the debug log's view of it (only when that record is
// written) and the manifest or the reason it is unusable.
struct ReadBody {
  std::optional<std::string> shown;
  Result<ReleaseManifest> manifest;
};

// The job that reads a body on the pool. It gives up when the pool stops or the check's
// deadline passes.
std::function<Result<ReadBody>()> body_reader(std::shared_ptr<const ManifestBody> body,
                                              std::stop_token stop,
                                              std::chrono::steady_clock::time_point deadline,
                                              std::chrono::milliseconds limit) {
  return [body = std::move(body), stop = std::move(stop), deadline, limit]() -> Result<ReadBody> {
    const ParseInterruption interrupted = [&]() -> std::optional<std::string> {
      if (stop.stop_requested()) return std::string(kCheckStoppedMessage);
      if (std::chrono::steady_clock::now() >= deadline) return check_deadline_message(limit);
      return std::nullopt;
    };
    auto response = parse_response_json(body->text, interrupted);
    if (!response) return fail(response.error());
    ReadBody read{std::nullopt, read_release_manifest(*response)};
    if (log::enabled(log::Level::Debug)) read.shown = describe_response(body->text);
    return read;
  };
}

// Reads a body on the pool, not on a worker of the task runtime: a large body takes a while,
// and stopping the app stops the pool, which the job notices, whereas it would join a worker
// that notices nothing. Fails when the check must end (not JSON, nested too deep, stopped, out
// of time); otherwise gives the manifest or the reason it is unusable, after the debug log has
// shown the body.
boost::asio::awaitable<Result<Result<ReleaseManifest>>> read_on_pool(
    TransferPool& pool, std::shared_ptr<const ManifestBody> body,
    std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds limit) {
  auto job = body_reader(std::move(body), pool.stop_token(), deadline, limit);
  auto read = co_await pool.run<ReadBody>(std::move(job));
  if (!read) co_return fail(read.error());
  if (read->shown) log::debug(kSelfUpdaterTarget, "update response: {}", *read->shown);
  co_return std::move(read->manifest);
}

}  // namespace

std::string check_deadline_message(std::chrono::milliseconds deadline) {
  const auto count = deadline.count();
  return "the update check did not finish within " +
         (count % 1000 == 0 ? std::to_string(count / 1000) + "s" : std::to_string(count) + "ms");
}

Result<std::optional<UpdateDescriptor>> decide_update(const ReleaseManifest& manifest,
                                                      std::string_view received,
                                                      const CheckSettings& settings) {
  auto current = settings::SemVer::parse(settings.current_version);
  bool newer = current && settings::compare_with_build(manifest.version, *current) > 0;

  // The entry is chosen whether or not the version is newer, so a manifest that lacks this
  // platform is reported as broken either way.
  const PlatformEntry* entry = nullptr;
  auto keys = platform_keys(settings.target);
  for (const auto& key : keys) {
    log::debug(kSelfUpdaterTarget, "Searching for updater target '{}' in release data", key);
    entry = manifest.entry_for(key);
    if (entry) break;
  }
  if (!entry)
    return fail("None of the fallback platforms `" + key_list_text(keys) +
                "` were found in the response `platforms` object");
  if (!newer) return std::optional<UpdateDescriptor>{};

  UpdateDescriptor update;
  update.version = manifest.version.to_string();
  update.current_version = settings.current_version;
  update.notes = manifest.notes;
  update.pub_date = manifest.pub_date;
  update.url = entry->url;
  update.signature = entry->signature;
  update.rollout = entry->rollout.value_or(manifest.rollout.value_or(1.0));
  update.raw_manifest = std::string(received);
  update.settings.pubkey = settings.pubkey;
  return std::optional<UpdateDescriptor>(std::move(update));
}

// g++ 12 takes the frame that asio's recycling allocator gives this coroutine, and frees through
// its matching operator delete, for a mismatched pair once the coroutine waits twice per turn
// of its loop; clang and later g++ see no mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
boost::asio::awaitable<Result<std::optional<UpdateDescriptor>>> check_endpoints(
    TransferPool& pool, CheckSettings settings) {
  const auto deadline = std::chrono::steady_clock::now() + settings.deadline;
  std::optional<std::string> remembered_error;
  std::string accepted;
  std::optional<ReleaseManifest> manifest;

  for (const auto& endpoint : settings.endpoints) {
    auto url = expand_endpoint(endpoint, settings.target, settings.current_version);
    if (!url) co_return fail(url.error());

    auto body = std::make_shared<ManifestBody>();
    HttpSink sink;
    sink.on_head = [](const HttpResponseHead& head) {
      return is_success(head.status) && head.status != 204;
    };
    sink.on_chunk = [body](std::string_view chunk) -> Result<> {
      if (body->text.size() + chunk.size() > kMaxManifestSize) {
        body->too_large = true;
        return fail("the update response is larger than " + std::to_string(kMaxManifestSize) +
                    " bytes");
      }
      body->text.append(chunk);
      return {};
    };
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    HttpRequest request{*url, updater_headers("application/json", settings.user_agent), false,
                        deadline};
    auto head = co_await pool.get(std::move(request), std::move(sink));

    if (!head) {
      if (body->too_large) co_return fail(head.error());
      // Out of time: the next endpoint would fail the same way at once.
      if (std::chrono::steady_clock::now() >= deadline)
        co_return fail(check_deadline_message(settings.deadline));
      log::error(kSelfUpdaterTarget, "failed to check for updates: {}", head.error());
      remembered_error = head.error();
      continue;
    }
    if (head->status == 204) {
      log::debug(kSelfUpdaterTarget, "update endpoint returned 204 No Content");
      co_return std::optional<UpdateDescriptor>{};
    }
    if (!is_success(head->status)) {
      log::error(kSelfUpdaterTarget,
                 "update endpoint did not respond with a successful status code");
      continue;
    }

    if (settings.require_signed_manifest) {
      // Checked before the body is read at all: an unsigned body is never parsed. Named
      // arguments only: g++ 12 destroys temporaries inside a co_await expression twice.
      auto text = std::make_shared<const std::string>(body->text);
      std::string signed_url = *url;
      std::string keys = settings.pubkey;
      std::string agent = settings.user_agent;
      auto signed_for = co_await check_signed_manifest(pool, std::move(signed_url), std::move(text),
                                                       std::move(keys), std::move(agent), deadline);
      if (!signed_for) co_return fail(signed_for.error());
    }
    auto read = co_await read_on_pool(pool, body, deadline, settings.deadline);
    if (!read) co_return fail(read.error());
    if (!*read) {
      log::error(kSelfUpdaterTarget, "failed to deserialize update response: {}", read->error());
      remembered_error = read->error();
      continue;
    }
    if (log::enabled(log::Level::Debug))
      log::debug(kSelfUpdaterTarget, "parsed release response {}", describe(**read));
    remembered_error.reset();
    accepted = std::move(body->text);
    manifest = std::move(**read);
    break;
  }

  if (remembered_error) co_return fail(*remembered_error);
  if (!manifest) co_return fail(std::string(kNoValidReleaseMessage));
  co_return decide_update(*manifest, accepted, settings);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace vellomire::updates
