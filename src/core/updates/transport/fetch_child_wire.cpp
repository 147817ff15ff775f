/*
 * Encodes and decodes what passes between ChildHttpClient and its child, with every field a
 * netstring written by put and read by parse_field. A request is nine fixed fields followed by
 * header name and value pairs. An answer is a run of frames, each a kind byte and one netstring.
 * FrameReader keeps the bytes fed so far and hands out whole frames one at a time, leaving a
 * partial one for the next feed.
 */
#include "core/updates/transport/fetch_child_wire.hpp"

#include <charconv>
#include <vector>

namespace vellomire::updates::fetch_wire {
namespace {

// Names the request's layout, so that a child of another build refuses rather than misreads.
constexpr std::string_view kRequestMagic = "vellomire-fetch 1";
// A length has at most this many digits: enough for either bound.
constexpr std::size_t kMaxLengthDigits = 8;

// "hello" is written as "5:hello,", and an empty field as "0:,".
void put(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
  out += ',';
}

// Partial: more bytes could still complete the field. Broken: no further bytes can.
enum class Parsed { Whole, Partial, Broken };

// One netstring at the start of `in`, of at most `max` bytes: its content and the bytes it took.
Parsed parse_field(std::string_view in, std::size_t max, std::string_view& field,
                   std::size_t& taken) {
  const auto colon = in.find(':');
  // Without a colon the text is only partial while it could still be a length; more than
  // kMaxLengthDigits bytes with no colon cannot be one.
  if (colon == std::string_view::npos)
    return in.size() > kMaxLengthDigits ? Parsed::Broken : Parsed::Partial;
  if (colon == 0 || colon > kMaxLengthDigits) return Parsed::Broken;
  std::size_t length = 0;
  const auto [end, ec] = std::from_chars(in.data(), in.data() + colon, length);
  if (ec != std::errc() || end != in.data() + colon || length > max) return Parsed::Broken;
  // For "5:hello," the colon is at 1, so 1 + 1 + 5 + 1 = 8 bytes are needed, and taken is 8.
  if (in.size() < colon + 1 + length + 1) return Parsed::Partial;
  if (in[colon + 1 + length] != ',') return Parsed::Broken;
  field = in.substr(colon + 1, length);
  taken = colon + 1 + length + 1;
  return Parsed::Whole;
}

// The fields of a text that holds nothing else.
Result<std::vector<std::string_view>> split_fields(std::string_view text, std::size_t max) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    std::string_view field;
    std::size_t taken = 0;
    // The text is complete, so a Partial field is as malformed as a Broken one.
    if (parse_field(text, max, field, taken) != Parsed::Whole) return fail("malformed field");
    fields.push_back(field);
    text.remove_prefix(taken);
  }
  return fields;
}

template <class T>
bool parse_number(std::string_view text, T& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text and trailing bytes, such as "12x", are refused.
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string encode_request(const HttpRequest& request,
                           std::optional<std::chrono::milliseconds> time_left,
                           const CurlOptions& options) {
  std::string out;
  put(out, kRequestMagic);
  put(out, request.url);
  put(out, request.allow_plain_http ? "1" : "0");
  // An empty field stands for no deadline; otherwise it holds the milliseconds left.
  put(out, time_left ? std::to_string(time_left->count()) : std::string());
  put(out, std::to_string(options.connect_timeout.count()));
  put(out, std::to_string(options.stall_timeout.count()));
  put(out, std::to_string(options.low_speed_limit));
  put(out, options.extra_ca_file.string());
  put(out, options.trust_store_override.string());
  for (const auto& header : request.headers) {
    put(out, header.name);
    put(out, header.value);
  }
  return out;
}

Result<Request> decode_request(std::string_view text, std::chrono::steady_clock::time_point now) {
  auto fields = split_fields(text, kMaxRequestSize);
  // Nine fixed fields come first. Header fields come in name and value pairs, so an odd count past
  // the fixed ones is refused.
  constexpr std::size_t kFixed = 9;
  if (!fields || fields->size() < kFixed || (fields->size() - kFixed) % 2 != 0 ||
      (*fields)[0] != kRequestMagic)
    return fail("unreadable transfer request");
  const auto& f = *fields;
  Request r;
  r.request.url = std::string(f[1]);
  // Any text but "1" leaves plain http off.
  r.request.allow_plain_http = f[2] == "1";
  if (!f[3].empty()) {
    long long left = 0;
    if (!parse_number(f[3], left)) return fail("unreadable transfer request");
    r.request.deadline = now + std::chrono::milliseconds(left);
  }
  long long connect = 0;
  long long stall = 0;
  long low_speed = 0;
  if (!parse_number(f[4], connect) || !parse_number(f[5], stall) || !parse_number(f[6], low_speed))
    return fail("unreadable transfer request");
  r.options.connect_timeout = std::chrono::seconds(connect);
  r.options.stall_timeout = std::chrono::seconds(stall);
  r.options.low_speed_limit = low_speed;
  r.options.extra_ca_file = std::string(f[7]);
  r.options.trust_store_override = std::string(f[8]);
  for (std::size_t i = kFixed; i < f.size(); i += 2)
    r.request.headers.push_back({std::string(f[i]), std::string(f[i + 1])});
  return r;
}

std::string encode_frame(FrameKind kind, std::string_view payload) {
  // A Done frame with no payload is "D0:,": the kind's character, then the netstring.
  std::string out(1, static_cast<char>(kind));
  put(out, payload);
  return out;
}

std::string encode_head(const HttpResponseHead& head) {
  std::string out;
  put(out, std::to_string(head.status));
  // An unknown length travels as an empty field and comes back as no content_length.
  put(out, head.content_length ? std::to_string(*head.content_length) : std::string());
  put(out, head.reason);
  return out;
}

Result<HttpResponseHead> decode_head(std::string_view payload) {
  auto fields = split_fields(payload, kMaxFramePayload);
  HttpResponseHead head;
  if (!fields || fields->size() != 3 || !parse_number((*fields)[0], head.status))
    return fail(std::string(kUnreadableAnswer));
  if (!(*fields)[1].empty()) {
    std::uint64_t length = 0;
    if (!parse_number((*fields)[1], length)) return fail(std::string(kUnreadableAnswer));
    head.content_length = length;
  }
  head.reason = std::string((*fields)[2]);
  return head;
}

void FrameReader::feed(std::string_view bytes) {
  // What was taken goes before the buffer grows, so it holds at most one frame and a read.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

Result<std::optional<Frame>> FrameReader::next() {
  std::string_view rest(buffer_);
  rest.remove_prefix(start_);
  if (rest.empty()) return std::optional<Frame>{};
  // The kind is checked before any length is read, so a stray byte fails at once rather than
  // waiting for more.
  const auto kind = static_cast<FrameKind>(rest[0]);
  if (kind != FrameKind::Head && kind != FrameKind::Body && kind != FrameKind::Done &&
      kind != FrameKind::Failed)
    return fail(std::string(kUnreadableAnswer));
  std::string_view payload;
  std::size_t taken = 0;
  switch (parse_field(rest.substr(1), kMaxFramePayload, payload, taken)) {
    case Parsed::Partial:
      // start_ stays where it is, so the same frame is tried again after the next feed.
      return std::optional<Frame>{};
    case Parsed::Broken:
      return fail(std::string(kUnreadableAnswer));
    case Parsed::Whole:
      break;
  }
  Frame frame{kind, std::string(payload)};
  // The kind byte plus the netstring's bytes.
  start_ += 1 + taken;
  return std::optional<Frame>(std::move(frame));
}

}  // namespace vellomire::updates::fetch_wire
