/*
 * Chooses the server's TCP port by test-binding loopback listeners. choose_port probes the
 * preferred port again and again, sleeping between tries, until the time limit passes, then probes
 * port 0 and returns whatever port the system assigned. Each probe's socket closes as its UniqueFd
 * leaves scope, so the returned port was only known to be free a moment earlier.
 */
#include "core/supervision/port_choice.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "core/logging/log.hpp"
#include "core/os_error.hpp"
#include "core/state/app_state.hpp"
#include "core/supervision/log_text.hpp"
#include "core/unique_fd.hpp"

namespace vellomire::supervision {
namespace {

#ifdef SOCK_CLOEXEC
constexpr int kCloseOnExec = SOCK_CLOEXEC;
#else
// Where sockets cannot be made close-on-exec at once, the probe is still never inherited by the
// server: the runner closes every descriptor a child did not ask for.
constexpr int kCloseOnExec = 0;
#endif

}  // namespace

Result<std::uint16_t> probe_listen(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | kCloseOnExec, 0));
  if (!fd) return fail(os_error_text(errno));
  const int on = 1;
  // SO_REUSEADDR lets the probe bind a port whose earlier connections still linger in TIME_WAIT.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return fail(os_error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return fail(os_error_text(errno));
  if (::listen(fd.get(), 128) != 0) return fail(os_error_text(errno));
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  // Reads back the bound port; for port 0 this is the only way to learn which one the system
  // chose.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
    return fail(os_error_text(errno));
  return ntohs(bound.sin_port);
}

Result<std::uint16_t> choose_port(const Timings& timings) {
  const auto deadline = std::chrono::steady_clock::now() + timings.port_wait_limit;
  for (;;) {
    if (probe_listen(kPreferredPort)) return kPreferredPort;
    // The deadline is checked after the probe, so even a zero limit gives the preferred port one
    // try.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(timings.port_retry_pause);
  }
  log::warn(log::kSidecar, "Port {} unavailable after {}, assigning random port", kPreferredPort,
            format_duration(timings.port_wait_limit));
  auto assigned = probe_listen(0);
  if (!assigned) return fail("Failed to bind to any port: " + assigned.error());
  return *assigned;
}

}  // namespace vellomire::supervision
