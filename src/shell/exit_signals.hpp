#pragma once
#include <QObject>
#include <memory>

class QSocketNotifier;

namespace vellomire::shell {

// Turns SIGINT, SIGTERM and SIGHUP into a quit of the Qt event loop, so every exit request runs
// the same exit path. The handler only writes the signal number to a pipe; the loop reads it.
class ExitSignals : public QObject {
  Q_OBJECT
 public:
  explicit ExitSignals(QObject* parent = nullptr);
  ~ExitSignals() override;

 private:
  void on_readable();

  int read_fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace vellomire::shell
