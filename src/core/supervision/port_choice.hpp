#pragma once
#include <cstdint>

#include "core/result.hpp"
#include "core/services/timings.hpp"

namespace vellomire::supervision {

// Opens and at once closes a listener on 127.0.0.1:port (SO_REUSEADDR, backlog 128); port 0 asks
// the system for one. Gives the port that was bound, or the system's error text.
Result<std::uint16_t> probe_listen(std::uint16_t port);

// The server's port: 8030 as soon as it can be bound, retried for the time limit; after that a
// system-assigned one, with a warning. Blocks the calling thread while it retries.
Result<std::uint16_t> choose_port(const Timings& timings);

}  // namespace vellomire::supervision
