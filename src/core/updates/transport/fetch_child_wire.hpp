#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/updates/transport/curl_http_client.hpp"

// What crosses between ChildHttpClient and its child: one request, then the answer as a run of
// frames. Every field is a netstring ("5:hello,"), so no text needs quoting and a reader knows
// each length before it reads the bytes.
namespace vellomire::updates::fetch_wire {

// Bounds of what a reader takes: a request is a few hundred bytes, a body frame a chunk.
inline constexpr std::size_t kMaxRequestSize = 1024 * 1024;
inline constexpr std::size_t kMaxFramePayload = 1024 * 1024;
// The child cuts larger chunks into frames of this size at most.
inline constexpr std::size_t kMaxBodyFrame = 64 * 1024;

// The message of an answer that does not follow these rules.
inline constexpr std::string_view kUnreadableAnswer =
    "the transfer's process sent an unreadable answer";

// The request with its deadline as the time left when it was sent, since the two processes
// share no clock reading.
struct Request {
  HttpRequest request;
  CurlOptions options;
};
std::string encode_request(const HttpRequest& request,
                           std::optional<std::chrono::milliseconds> time_left,
                           const CurlOptions& options);
// The deadline is set from `now` and the time left.
Result<Request> decode_request(std::string_view text, std::chrono::steady_clock::time_point now);

enum class FrameKind : char {
  Head = 'H',    // the final response's head, before any body
  Body = 'B',    // the next piece of the body
  Done = 'D',    // the transfer succeeded with the last head sent; nothing follows
  Failed = 'E',  // the transfer failed with the payload's message; nothing follows
};

struct Frame {
  FrameKind kind;
  std::string payload;
};

std::string encode_frame(FrameKind kind, std::string_view payload);
std::string encode_head(const HttpResponseHead& head);
Result<HttpResponseHead> decode_head(std::string_view payload);

// Frames out of a byte stream that arrives in pieces of any size.
class FrameReader {
 public:
  void feed(std::string_view bytes);
  // The next whole frame; none until more bytes arrive; an error once the stream breaks the
  // rules (an unknown kind, a length beyond the bound, a missing terminator).
  Result<std::optional<Frame>> next();
  // Bytes fed and not yet taken as a frame.
  [[nodiscard]] std::size_t pending() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
};

}  // namespace vellomire::updates::fetch_wire
