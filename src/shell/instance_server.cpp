/*
 * Accepts connections on the instance socket, reads each request as its bytes arrive, and calls
 * on_open for open requests that the rate window admits. Each Connection owns its socket, the
 * bytes read so far, a read notifier and a deadline timer. drop removes a connection and resumes
 * accepting if the limit had paused it.
 */
#include "shell/instance_server.hpp"

#include <QSocketNotifier>
#include <QTimer>

namespace vellomire::shell {

struct InstanceServer::Connection {
  UniqueFd fd;
  std::string received;
  std::unique_ptr<QSocketNotifier> notifier;
  std::unique_ptr<QTimer> deadline;
};

InstanceServer::InstanceServer(int listener_fd, std::function<void()> on_open, Limits limits,
                               QObject* parent)
    : QObject(parent),
      listener_fd_(listener_fd),
      on_open_(std::move(on_open)),
      limits_(limits),
      opens_(limits.open_window) {
  if (listener_fd_ < 0) return;
  notifier_ = std::make_unique<QSocketNotifier>(listener_fd_, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &InstanceServer::accept_waiting);
  // Requests that came before the loop ran are waiting in the backlog already.
  QTimer::singleShot(0, this, &InstanceServer::accept_waiting);
}

InstanceServer::~InstanceServer() {
  stop();
}

void InstanceServer::stop() {
  notifier_.reset();
  connections_.clear();
}

void InstanceServer::accept_waiting() {
  if (!notifier_) return;
  while (connections_.size() < limits_.connections) {
    auto fd = platform::accept_connection(listener_fd_);
    if (!fd) break;
    if (!fd->valid()) continue;  // another user's: already closed
    auto& connection = *connections_.emplace_back(std::make_unique<Connection>());
    connection.fd = std::move(*fd);
    serve(connection);
  }
  // At the limit, the rest stay in the backlog: stop listening until a connection ends, or
  // the notifier would fire without end.
  notifier_->setEnabled(connections_.size() < limits_.connections);
}

void InstanceServer::serve(Connection& connection) {
  // The request is judged on every readable event, so a peer may send it in several pieces.
  switch (platform::read_request(connection.fd.get(), connection.received)) {
    case platform::RequestState::Open:
      drop(connection);
      // The connection is dropped before on_open runs, and an open that the window does not admit
      // is discarded.
      if (opens_.admit(std::chrono::steady_clock::now())) on_open_();
      return;
    case platform::RequestState::Ignored:
      drop(connection);
      return;
    case platform::RequestState::Incomplete:
      break;
  }
  // On a later partial read the notifier and deadline already exist and the deadline is not
  // restarted, so patience counts from the first read.
  if (connection.notifier) return;
  connection.notifier =
      std::make_unique<QSocketNotifier>(connection.fd.get(), QSocketNotifier::Read);
  connect(connection.notifier.get(), &QSocketNotifier::activated, this,
          [this, c = &connection] { serve(*c); });
  connection.deadline = std::make_unique<QTimer>();
  connection.deadline->setSingleShot(true);
  // The lambdas hold a raw pointer. That works because each Connection sits in its own unique_ptr
  // inside a list, so its address does not change until drop.
  connect(connection.deadline.get(), &QTimer::timeout, this, [this, c = &connection] { drop(*c); });
  connection.deadline->start(limits_.patience);
}

void InstanceServer::drop(Connection& connection) {
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->get() != &connection) continue;
    // The notifier may be the one whose signal is being delivered right now.
    if (connection.notifier) connection.notifier->setEnabled(false);
    // The entry is moved out before erase so the Connection outlives the erase. Its notifier and
    // timer then go to deleteLater and are destroyed once control is back in the loop.
    auto owned = std::move(*it);
    connections_.erase(it);
    if (owned->notifier) owned->notifier.release()->deleteLater();
    if (owned->deadline) owned->deadline.release()->deleteLater();
    break;
  }
  // A listener notifier that was disabled at the limit is enabled again, and a queued accept picks
  // up peers waiting in the backlog.
  if (notifier_ && !notifier_->isEnabled()) {
    notifier_->setEnabled(true);
    QTimer::singleShot(0, this, &InstanceServer::accept_waiting);
  }
}

}  // namespace vellomire::shell
