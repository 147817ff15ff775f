#pragma once
#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <optional>
#include <string>

namespace vellomire::server {

// Calls `on_gone` once the owner process has died. A pidfd fires at the death itself, so an
// owner that died but was not reaped yet (a zombie, which still answers kill(pid, 0)) counts
// as gone.
class OwnerWatch {
 public:
  OwnerWatch(boost::asio::io_context& io, pid_t owner, std::function<void()> on_gone);
  // Empty when the watch runs; otherwise why it could not be set up.
  [[nodiscard]] const std::optional<std::string>& problem() const { return problem_; }

 private:
  void poll_fallback();

  pid_t owner_;
  std::function<void()> on_gone_;
  boost::asio::posix::stream_descriptor pidfd_;
  boost::asio::steady_timer fallback_;
  std::optional<std::string> problem_;
};

}  // namespace vellomire::server
