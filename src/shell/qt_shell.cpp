#include "shell/qt_shell.hpp"

#include <QCoreApplication>
#include <QMetaObject>

namespace vellomire::shell {

void QtShell::request_exit(int code) {
  // Queued, so a request from a worker thread ends the loop on the main thread.
  if (auto* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(app, [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

void QtShell::request_restart() {
  restart_requested_ = true;
  request_exit(0);
}

}  // namespace vellomire::shell
