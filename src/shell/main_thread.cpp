/*
 * running_ and the posting share one lock, so nothing is queued after loop_ended has returned.
 */
#include "shell/main_thread.hpp"

#include <QCoreApplication>
#include <QMetaObject>

namespace vellomire::shell {

void MainThreadDispatcher::loop_started() {
  std::lock_guard lock(mutex_);
  running_ = true;
}

void MainThreadDispatcher::loop_ended() {
  std::lock_guard lock(mutex_);
  running_ = false;
}

Result<> MainThreadDispatcher::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  auto* app = QCoreApplication::instance();
  if (!running_ || !app) return fail("the event loop is not running");
  // A queued call on the application object runs fn on its thread when the loop reaches it.
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
  return {};
}

}  // namespace vellomire::shell
