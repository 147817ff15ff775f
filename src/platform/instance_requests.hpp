#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/unique_fd.hpp"

namespace vellomire::platform {

// Where one connection to the instance socket stands.
enum class RequestState {
  Incomplete,  // a beginning of the request; more may come
  Open,        // exactly the open request
  Ignored,     // anything else: other bytes, more bytes, or the end before the whole request
};

// Judges what a connection sent so far; `ended` when the peer closed its side.
RequestState judge_request(std::string_view received, bool ended);

// Takes one waiting connection off the non-blocking listener, itself non-blocking. None when no
// connection waits. A connection whose peer is not this user is closed at once and yields an
// invalid descriptor, so the caller goes on to the next one.
std::optional<UniqueFd> accept_connection(int listener_fd);

// Reads what the peer sent since the last call, without waiting, and judges it. Never keeps
// more than the request's length.
RequestState read_request(int fd, std::string& received);

}  // namespace vellomire::platform
