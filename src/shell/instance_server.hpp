#pragma once
#include <QObject>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "core/unique_fd.hpp"
#include "platform/instance_requests.hpp"

class QSocketNotifier;
class QTimer;

namespace vellomire::shell {

// Serves the running instance's socket on the main thread's event loop: every read and accept is
// non-blocking and driven by socket notifiers, so no peer can hold up the loop. Each connection
// whose peer is this user and that sends exactly the open request calls `on_open`, at most once
// per window; everything else is closed without a word.
class InstanceServer : public QObject {
  Q_OBJECT
 public:
  // Every bound of serving the socket.
  using Limits = platform::InstanceServeLimits;

  InstanceServer(int listener_fd, std::function<void()> on_open, Limits limits,
                 QObject* parent = nullptr);
  InstanceServer(int listener_fd, std::function<void()> on_open, QObject* parent = nullptr)
      : InstanceServer(listener_fd, std::move(on_open), Limits{}, parent) {}
  ~InstanceServer() override;

  // Stops taking connections and drops those in progress (the listener itself is not ours).
  void stop();

 private:
  struct Connection;
  void accept_waiting();
  void serve(Connection& connection);
  void drop(Connection& connection);

  int listener_fd_;
  std::function<void()> on_open_;
  Limits limits_;
  platform::RequestWindow opens_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace vellomire::shell
