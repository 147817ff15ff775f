#include "platform/instance_request_server.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <list>
#include <string>

namespace vellomire::platform {

namespace asio = boost::asio;

// Shared with every handler the loop holds, so a handler that runs after a stop (or after the
// server went) finds the state still there and sees that it stopped.
struct InstanceRequestServer::State : std::enable_shared_from_this<State> {
  struct Connection {
    Connection(asio::io_context& context, int fd) : socket(context, fd), deadline(context) {}
    asio::posix::stream_descriptor socket;
    asio::steady_timer deadline;
    std::string received;
    bool timed = false;
    bool dropped = false;
  };

  State(asio::io_context& loop, int listener_fd, std::function<void()> open,
        InstanceServeLimits bounds)
      : context(loop),
        listener(loop),
        on_open(std::move(open)),
        limits(bounds),
        opens(bounds.open_window) {
    if (listener_fd < 0) return;
    boost::system::error_code ec;
    listener.assign(listener_fd, ec);
    if (ec) return;
    serving = true;
  }

  void start() {
    if (!serving) return;
    // Requests that came before the loop ran are waiting in the backlog already.
    asio::post(context, [self = shared_from_this()] { self->accept_waiting(); });
  }

  void wait_for_listener() {
    if (!serving || waiting) return;
    waiting = true;
    listener.async_wait(asio::posix::descriptor_base::wait_read,
                        [self = shared_from_this()](const boost::system::error_code& ec) {
                          self->waiting = false;
                          if (!ec) self->accept_waiting();
                        });
  }

  void accept_waiting() {
    if (!serving) return;
    while (connections.size() < limits.connections) {
      auto fd = accept_connection(listener.native_handle());
      if (!fd) break;
      if (!fd->valid()) continue;  // another user's: already closed
      auto connection = std::make_shared<Connection>(context, fd->release());
      connections.push_back(connection);
      serve(connection);
    }
    // At the limit, the rest stay in the backlog until a connection ends.
    if (connections.size() < limits.connections) wait_for_listener();
  }

  void serve(const std::shared_ptr<Connection>& connection) {
    if (connection->dropped) return;
    switch (read_request(connection->socket.native_handle(), connection->received)) {
      case RequestState::Open:
        drop(connection);
        if (opens.admit(std::chrono::steady_clock::now())) on_open();
        return;
      case RequestState::Ignored:
        drop(connection);
        return;
      case RequestState::Incomplete:
        break;
    }
    connection->socket.async_wait(
        asio::posix::descriptor_base::wait_read,
        [self = shared_from_this(), connection](const boost::system::error_code& ec) {
          if (!ec && self->serving) self->serve(connection);
        });
    if (connection->timed) return;
    // The patience runs from the acceptance, however the request arrives in parts.
    connection->timed = true;
    connection->deadline.expires_after(limits.patience);
    connection->deadline.async_wait(
        [self = shared_from_this(), connection](const boost::system::error_code& ec) {
          if (!ec && self->serving) self->drop(connection);
        });
  }

  void drop(const std::shared_ptr<Connection>& connection) {
    if (connection->dropped) return;
    connection->dropped = true;
    boost::system::error_code ignored;
    connection->deadline.cancel();
    connection->socket.close(ignored);
    connections.remove(connection);
    // Room again: take the next waiting connection.
    if (serving && !waiting)
      asio::post(context, [self = shared_from_this()] { self->accept_waiting(); });
  }

  void stop() {
    if (!serving) return;
    serving = false;
    boost::system::error_code ignored;
    listener.cancel(ignored);
    // The listener is the instance's: given back open, never closed here.
    (void)listener.release();
    for (auto& connection : connections) {
      connection->dropped = true;
      connection->deadline.cancel();
      connection->socket.close(ignored);
    }
    connections.clear();
  }

  asio::io_context& context;
  asio::posix::stream_descriptor listener;
  std::function<void()> on_open;
  InstanceServeLimits limits;
  RequestWindow opens;
  std::list<std::shared_ptr<Connection>> connections;
  bool serving = false;
  bool waiting = false;
};

InstanceRequestServer::InstanceRequestServer(asio::io_context& context, int listener_fd,
                                             std::function<void()> on_open,
                                             InstanceServeLimits limits)
    : state_(std::make_shared<State>(context, listener_fd, std::move(on_open), limits)) {
  state_->start();
}

InstanceRequestServer::~InstanceRequestServer() {
  stop();
}

void InstanceRequestServer::stop() {
  state_->stop();
}

}  // namespace vellomire::platform
