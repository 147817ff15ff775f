/*
 * Checks a release manifest against its detached minisign signature, then against the fields of
 * the signature's trusted comment. The key list and the signature file are parsed, the key is
 * chosen by key id, and the manifest bytes are verified. Only after that are the channel and
 * expiry fields read from the comment, with the expiry turned into whole seconds by parse_rfc3339.
 * manifest_channel_of derives, from the manifest URL, the channel name that the comment must
 * match.
 */
#include "core/updates/formats/manifest_signature.hpp"

#include "core/text/text.hpp"
#include "core/updates/formats/key_list.hpp"
#include "core/updates/formats/minisign.hpp"
#include "core/updates/formats/rfc3339.hpp"
#include "core/updates/formats/trusted_comment.hpp"

namespace vellomire::updates {
namespace {

constexpr std::string_view kChannelField = "channel:";
constexpr std::string_view kExpiresField = "expires:";

// Reads `count` decimal digits starting at `at` with no check of its own, so the text must already
// hold digits there; parse_rfc3339 relies on is_rfc3339 for that.
int number_at(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) value = value * 10 + (text[at + i] - '0');
  return value;
}

}  // namespace

std::string manifest_channel_of(std::string_view url) {
  // The query and fragment go first, so ".../beta.json?t=1" gives "beta"; a URL with no slash is
  // taken whole as the name.
  url = url.substr(0, url.find_first_of("?#"));
  const auto slash = url.rfind('/');
  std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  if (name.ends_with(".json")) name.remove_suffix(5);
  return std::string(name);
}

std::optional<std::chrono::sys_seconds> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  if (!is_rfc3339(text)) return std::nullopt;
  // The form is fixed up to the seconds: "YYYY-MM-DDThh:mm:ss".
  const year_month_day date{year{number_at(text, 0, 4)},
                            month{static_cast<unsigned>(number_at(text, 5, 2))},
                            day{static_cast<unsigned>(number_at(text, 8, 2))}};
  auto when = sys_days{date} + hours{number_at(text, 11, 2)} + minutes{number_at(text, 14, 2)} +
              seconds{number_at(text, 17, 2)};
  // Fractional seconds after position 19 are skipped and dropped; a "Z" leaves the time as it is,
  // already UTC.
  std::size_t at = 19;
  while (at < text.size() && (text[at] == '.' || (text[at] >= '0' && text[at] <= '9'))) ++at;
  if (text[at] == '+' || text[at] == '-') {
    const auto offset = hours{number_at(text, at + 1, 2)} + minutes{number_at(text, at + 4, 2)};
    // A local time ahead of UTC is moved back: "2030-01-02T03:04:05+02:00" gives 01:04:05 UTC.
    when = text[at] == '+' ? when - offset : when + offset;
  }
  return when;
}

Result<> check_manifest_signature(std::string_view keys_base64, std::string_view signature_text,
                                  std::string_view manifest, std::string_view channel,
                                  std::chrono::system_clock::time_point now) {
  auto keys = parse_key_list(keys_base64);
  if (!keys) return fail(keys.error());
  auto signature = parse_minisign_signature(signature_text);
  if (!signature) return fail("the release manifest's signature is unusable: " + signature.error());
  if (auto verified = verify_minisign_bytes(key_for(*keys, *signature), *signature, manifest);
      !verified)
    return fail("the release manifest's signature does not hold: " + verified.error());

  // Only now is the comment the publisher's own words.
  const std::string_view comment = signature->trusted_comment;
  const auto signed_channel = comment_field(comment, kChannelField);
  if (!signed_channel) return fail("the release manifest's signature names no channel");
  if (*signed_channel != channel)
    return fail("the release manifest is signed for the channel " +
                text::bounded_quoted(*signed_channel) + ", not " + text::bounded_quoted(channel));
  const auto expires = comment_field(comment, kExpiresField);
  if (!expires) return fail("the release manifest's signature names no expiry");
  const auto expiry = parse_rfc3339(*expires);
  if (!expiry)
    return fail("the release manifest's signature names an expiry that is no RFC 3339 time: " +
                text::bounded_quoted(*expires));
  // Now is cut to whole seconds to compare with the expiry, and a manifest whose expiry equals now
  // already counts as expired.
  if (std::chrono::floor<std::chrono::seconds>(now) >= *expiry)
    return fail("the release manifest expired on " + std::string(*expires));
  return {};
}

}  // namespace vellomire::updates
