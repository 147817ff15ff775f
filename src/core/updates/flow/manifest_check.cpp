/*
 * Fetches the detached signature of a release manifest, at the manifest URL plus
 * kManifestSignatureSuffix, and checks it against manifest text fetched earlier. The body streams
 * into a shared string capped at kMaxSignatureSize bytes. Only after a 2xx answer is the check
 * itself, given the keys, the channel derived from the URL and the current time, handed to
 * pool.run.
 */
#include "core/updates/flow/manifest_check.hpp"

#include <functional>

#include "core/updates/flow/release_check.hpp"
#include "core/updates/formats/manifest_signature.hpp"
#include "core/updates/transport/archive_download.hpp"

// g++ 12 takes Asio's coroutine frame allocator, inlined, for a mismatched new and delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vellomire::updates {
namespace {

// A signature file is four short lines.
constexpr std::size_t kMaxSignatureSize = 4096;

}  // namespace

boost::asio::awaitable<Result<>> check_signed_manifest(
    TransferPool& pool, std::string url, std::shared_ptr<const std::string> manifest,
    std::string keys_base64, std::string user_agent,
    std::chrono::steady_clock::time_point deadline) {
  auto signature = std::make_shared<std::string>();
  HttpSink sink;
  sink.on_head = [](const HttpResponseHead& head) {
    return head.status >= 200 && head.status <= 299;
  };
  // The cap is tested before appending, so a signature of exactly 4096 bytes is accepted, and any
  // chunk that would pass the cap fails the download.
  sink.on_chunk = [signature](std::string_view chunk) -> Result<> {
    if (signature->size() + chunk.size() > kMaxSignatureSize)
      return fail("the release manifest's signature is larger than " +
                  std::to_string(kMaxSignatureSize) + " bytes");
    signature->append(chunk);
    return {};
  };
  HttpRequest request{url + std::string(kManifestSignatureSuffix),
                      updater_headers("application/octet-stream", user_agent), false, deadline};
  auto head = co_await pool.get(std::move(request), std::move(sink));
  if (!head)
    co_return fail("the release manifest's signature could not be fetched: " + head.error());
  // A non-2xx answer means the manifest counts as unsigned, and the check fails.
  if (head->status < 200 || head->status > 299)
    co_return fail("the release manifest is not signed: its signature answered with status " +
                   status_text(head->status));

  const std::string channel = manifest_channel_of(url);
  // The job captures the key text, the shared strings and the channel by value, so it refers to
  // none of the coroutine's locals.
  std::function<Result<>()> check = [keys = std::move(keys_base64), signature, manifest, channel] {
    return check_manifest_signature(keys, *signature, *manifest, channel,
                                    std::chrono::system_clock::now());
  };
  co_return co_await pool.run<void>(std::move(check));
}

}  // namespace vellomire::updates
