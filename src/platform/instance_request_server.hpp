#pragma once
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>

#include "platform/instance_requests.hpp"

namespace vellomire::platform {

// Serves the running instance's socket on an io_context run by the main thread, for a run
// without Qt: the same requests, bounds and answers as the tray's server. Every accept and read
// is non-blocking and waits on the loop, so no peer can hold it up. Each connection whose peer
// is this user and that sends exactly the open request calls `on_open`, at most once per window;
// everything else is closed without a word. Requests that came before the loop ran are served
// once it runs.
class InstanceRequestServer {
 public:
  InstanceRequestServer(boost::asio::io_context& context, int listener_fd,
                        std::function<void()> on_open, InstanceServeLimits limits = {});
  ~InstanceRequestServer();
  InstanceRequestServer(const InstanceRequestServer&) = delete;
  InstanceRequestServer& operator=(const InstanceRequestServer&) = delete;

  // Stops taking connections and drops those in progress (the listener itself is not ours).
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vellomire::platform
