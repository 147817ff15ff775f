/*
 * Watches for the end of the owner process and calls on_gone_ on the io_context. The constructor
 * waits for a pidfd to become readable, posts the call at once when the owner is already gone, or
 * otherwise polls with kill every 500 ms. Each path makes the call at most once. Handlers capture
 * this, so the watch must outlive the io_context's pending work.
 */
#include "owner_watch.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace vellomire::server {

OwnerWatch::OwnerWatch(boost::asio::io_context& io, pid_t owner, std::function<void()> on_gone)
    : owner_(owner), on_gone_(std::move(on_gone)), pidfd_(io), fallback_(io) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, owner, 0));
  if (fd >= 0) {
    pidfd_.assign(fd);
    pidfd_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                      [this](boost::system::error_code ec) {
                        if (!ec) on_gone_();
                      });
    return;
  }
  if (errno == ESRCH) {
    // Gone before we looked.
    boost::asio::post(io, [this] { on_gone_(); });
    return;
  }
  problem_ = std::string("cannot watch the owner process: ") + std::strerror(errno) +
             "; checking it every 500 ms instead";
  poll_fallback();
}

void OwnerWatch::poll_fallback() {
  // Only ESRCH counts as gone; EPERM means the process exists, so polling goes on.
  if (::kill(owner_, 0) != 0 && errno == ESRCH) {
    on_gone_();
    return;
  }
  fallback_.expires_after(std::chrono::milliseconds(500));
  fallback_.async_wait([this](boost::system::error_code ec) {
    if (!ec) poll_fallback();
  });
}

}  // namespace vellomire::server
