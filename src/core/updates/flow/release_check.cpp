#include "core/updates/flow/release_check.hpp"

#include <memory>

#include "core/logging/log.hpp"
#include "core/updates/formats/outside_text.hpp"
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

}  // namespace

std::vector<HttpHeader> updater_headers(std::string_view accept, std::string_view user_agent) {
  return {{"Accept", std::string(accept)}, {"User-Agent", std::string(user_agent)}};
}

Result<std::optional<UpdateDescriptor>> decide_update(const ReleaseManifest& manifest,
                                                      const nlohmann::json& received,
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
  update.raw_manifest = received;
  update.settings.pubkey = settings.pubkey;
  return std::optional<UpdateDescriptor>(std::move(update));
}

boost::asio::awaitable<Result<std::optional<UpdateDescriptor>>> check_endpoints(
    TransferPool& pool, CheckSettings settings) {
  std::optional<std::string> remembered_error;
  std::optional<ResponseJson> accepted;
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
    HttpRequest request{*url, updater_headers("application/json", settings.user_agent), false};
    auto head = co_await pool.get(std::move(request), std::move(sink));

    if (!head) {
      if (body->too_large) co_return fail(head.error());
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

    auto response = parse_response_json(body->text);
    if (!response) co_return fail(response.error());
    if (log::enabled(log::Level::Debug))
      log::debug(
          kSelfUpdaterTarget, "update response: {}",
          bounded(response->value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  8192));
    auto read = read_release_manifest(*response);
    if (!read) {
      log::error(kSelfUpdaterTarget, "failed to deserialize update response: {}", read.error());
      remembered_error = read.error();
      continue;
    }
    if (log::enabled(log::Level::Debug))
      log::debug(kSelfUpdaterTarget, "parsed release response {}", describe(*read));
    remembered_error.reset();
    accepted = std::move(*response);
    manifest = std::move(*read);
    break;
  }

  if (remembered_error) co_return fail(*remembered_error);
  if (!manifest) co_return fail(std::string(kNoValidReleaseMessage));
  co_return decide_update(*manifest, accepted->value, settings);
}

}  // namespace vellomire::updates
