/*
 * Stages an update from a binary delta instead of the full archive. find_delta_offer picks the
 * running version's delta out of the manifest's first matching platform entry, and read_offer
 * checks its fields and bounds. stage_from_delta downloads the delta, then hands one job to
 * pool.run that checks its size, verifies its signature and trusted comment with verify_delta,
 * rebuilds the bundle and runs the staging check. Every failure, including a malformed offer, goes
 * through give_up, which warns and removes the delta file and the incoming folder; a manifest that
 * offers no delta at all just yields an empty outcome, and the caller falls back to the full
 * archive.
 */
#include "core/updates/delta/delta_stage.hpp"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/logging/log.hpp"
#include "core/text/text.hpp"
#include "core/updates/delta/delta_rebuild.hpp"
#include "core/updates/formats/base64_text.hpp"
#include "core/updates/formats/minisign.hpp"
#include "core/updates/formats/signature_check.hpp"
#include "core/updates/formats/trusted_comment.hpp"
#include "core/updates/transport/archive_download.hpp"

// g++ 12 takes Asio's coroutine frame allocator, inlined, for a mismatched new and delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vellomire::updates::delta {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Fails unless the trusted comment has a field `name` whose value equals `expected` exactly; a
// missing field and a different value give different reasons. The names passed in carry their
// trailing colon, as in "file:".
Result<> signed_field(std::string_view comment, std::string_view name, std::string_view expected) {
  const auto value = comment_field(comment, name);
  if (!value)
    return fail("its signature's trusted comment has no \"" + std::string(name) + "\" field");
  if (*value != expected)
    return fail("its signature names " + std::string(name) + text::bounded_quoted(*value) +
                ", not " + text::bounded_quoted(expected));
  return {};
}

// Builds an offer from one entry of a `deltas` object, using `from` only to name the entry in its
// reasons. Each field must be present with the right JSON type, the url must parse as an absolute
// URI, and the size must lie between 1 and kMaxArchiveSize, so a zero or oversized announcement is
// refused before anything is downloaded.
Result<DeltaOffer> read_offer(const json& value, std::string_view from) {
  const std::string where = " of the delta from " + text::bounded_quoted(from, 64);
  if (!value.is_object()) return fail("the entry" + where + " is not an object");
  const auto url = value.find("url");
  const auto signature = value.find("signature");
  const auto size = value.find("size");
  if (url == value.end() || !url->is_string()) return fail("the `url`" + where + " is missing");
  if (signature == value.end() || !signature->is_string())
    return fail("the `signature`" + where + " is missing");
  // A negative or fractional number is not unsigned to nlohmann::json, so it is refused here.
  if (size == value.end() || !size->is_number_unsigned())
    return fail("the `size`" + where + " is missing or not a whole number");
  DeltaOffer offer{url->get<std::string>(), signature->get<std::string>(),
                   size->get<std::uint64_t>()};
  if (!boost::urls::parse_absolute_uri(offer.url))
    return fail("the `url`" + where +
                " is not an absolute URL: " + text::bounded_quoted(offer.url));
  if (offer.size == 0 || offer.size > kMaxArchiveSize)
    return fail("the `size`" + where + " is out of bounds");
  return offer;
}

// Removes a file or a whole folder, ignoring every error, a path that does not exist included.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

}  // namespace

// Only the first key present in `platforms` is consulted; a later key is never tried. Text that
// does not parse, a missing `platforms` object, no matching key or an entry without `deltas` all
// give none, while a malformed `deltas`, a missing version in it or a malformed offer give a
// reason.
Result<std::optional<DeltaOffer>> find_delta_offer(std::string_view manifest,
                                                   const std::vector<std::string>& keys,
                                                   std::string_view from_version) {
  // The check has read this text already: its nesting and size are bounded.
  const auto document = json::parse(manifest, nullptr, false);
  if (!document.is_object()) return std::optional<DeltaOffer>{};
  const auto platforms = document.find("platforms");
  if (platforms == document.end() || !platforms->is_object()) return std::optional<DeltaOffer>{};
  for (const auto& key : keys) {
    const auto entry = platforms->find(key);
    if (entry == platforms->end()) continue;
    // A matching entry that is not an object counts as offering no delta, not as an error.
    if (!entry->is_object()) return std::optional<DeltaOffer>{};
    const auto deltas = entry->find("deltas");
    if (deltas == entry->end()) return std::optional<DeltaOffer>{};
    if (!deltas->is_object())
      return fail("the `deltas` of platform " + text::bounded_quoted(key, 64) +
                  " is not an object");
    const auto offer = deltas->find(std::string(from_version));
    if (offer == deltas->end())
      return fail("the release has no delta from version " +
                  text::bounded_quoted(from_version, 64));
    auto read = read_offer(*offer, from_version);
    if (!read) return fail(read.error());
    return std::optional<DeltaOffer>(std::move(*read));
  }
  return std::optional<DeltaOffer>{};
}

std::string url_file_name(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  std::string_view path = url;
  if (parsed) path = parsed->encoded_path();
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The signature over the file's bytes is checked first by verify_update_archive; the same
// signature is then decoded again to read its trusted comment. The file name, the produced version
// and the source version must then match, in that order, so a validly signed delta made for
// another file or another pair of versions is refused.
Result<> verify_delta(std::string_view pubkey_base64, std::string_view signature_base64,
                      const fs::path& delta_file, std::string_view file_name,
                      std::string_view version, std::string_view from_version) {
  if (auto verified = verify_update_archive(pubkey_base64, signature_base64, delta_file, version);
      !verified)
    return verified;
  // The signature has verified, so both decode.
  auto text = decode_base64_text(signature_base64);
  if (!text) return fail(text.error());
  auto signature = parse_minisign_signature(*text);
  if (!signature) return fail(signature.error());
  const auto& comment = signature->trusted_comment;
  if (auto checked = signed_field(comment, "file:", file_name); !checked) return checked;
  if (auto checked = signed_field(comment, "version:", version); !checked) return checked;
  return signed_field(comment, "from:", from_version);
}

boost::asio::awaitable<DeltaOutcome> stage_from_delta(TransferPool& pool, UpdateDescriptor update,
                                                      DeltaStaging staging,
                                                      ChunkCallback on_chunk) {
  DeltaOutcome outcome;
  auto offer = find_delta_offer(update.raw_manifest, staging.keys, update.current_version);
  // No delta offered: returns an empty outcome with no warning and nothing removed.
  if (offer && !*offer) co_return outcome;
  // Shared by every failure path below. Only the warning depends on the pool's stop; both removals
  // always run.
  const auto give_up = [&](const std::string& reason) {
    // An app on its way out stops the delta as it stops the archive; that is no fault of it.
    if (!pool.stop_token().stop_requested())
      log::warn(log::kUpdater, "{}{}", kDeltaFallback, reason);
    remove_quietly(staging.incoming);
    remove_quietly(staging.delta_file);
  };
  if (!offer) {
    give_up(offer.error());
    co_return outcome;
  }
  const DeltaOffer delta = **offer;

  // The count lives behind a shared pointer because the callback is moved into download_archive.
  // It is read back after the download, on failure too, so `received` reports what was fetched
  // even when the delta is dropped.
  auto counted = std::make_shared<std::uint64_t>(0);
  ChunkCallback counting = [counted, on_chunk = std::move(on_chunk)](
                               std::size_t chunk, std::optional<std::uint64_t> total) {
    *counted += chunk;
    if (on_chunk) on_chunk(chunk, total);
  };
  auto agent = staging.user_agent;
  // The announced size goes to download_archive as well, and the file's size is still compared
  // exactly in the job below.
  auto downloaded = co_await download_archive(pool, delta.url, std::move(agent), staging.delta_file,
                                              std::move(counting), {}, delta.size);
  outcome.received = *counted;
  if (!downloaded) {
    give_up(downloaded.error());
    co_return outcome;
  }

  // Captures everything by value, so the job owns all it uses wherever pool.run executes it.
  std::function<Result<ArchiveContents>()> rebuild =
      [delta, staging, pubkey = update.settings.pubkey, version = update.version,
       from = update.current_version, stop = pool.stop_token()]() -> Result<ArchiveContents> {
    std::error_code ec;
    const auto size = fs::file_size(staging.delta_file, ec);
    // A file shorter than announced fails as well as a longer one. When file_size itself fails, it
    // returns the value of static_cast<std::uintmax_t>(-1), and that is what the message prints.
    if (ec || size != delta.size)
      return fail("the delta is " + std::to_string(size) + " bytes, not the " +
                  std::to_string(delta.size) + " the manifest announced");
    // Verification comes before rebuild_from_delta, which is the first step to read the delta's
    // contents.
    if (auto verified = verify_delta(pubkey, delta.signature, staging.delta_file,
                                     url_file_name(delta.url), version, from);
        !verified)
      return fail(verified.error());
    auto rebuilt =
        rebuild_from_delta(staging.delta_file, staging.installed, staging.incoming, stop);
    if (!rebuilt) return rebuilt;
    // Its room goes back before the swap.
    fs::remove(staging.delta_file, ec);
    // The staging check runs on the rebuilt folder; if it fails, give_up removes that folder.
    if (auto checked = staging.check(); !checked) return fail(checked.error());
    return rebuilt;
  };
  // Any failure of the job, whether size, signature, rebuild or check, ends in give_up below.
  auto rebuilt = co_await pool.run<ArchiveContents>(std::move(rebuild));
  if (!rebuilt) {
    give_up(rebuilt.error());
    co_return outcome;
  }
  outcome.contents = std::move(*rebuilt);
  co_return outcome;
}

}  // namespace vellomire::updates::delta
