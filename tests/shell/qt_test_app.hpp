#pragma once
#include <QApplication>
#include <QCoreApplication>
#include <chrono>
#include <functional>

namespace vellomire::test {

// Runs the Qt event loop of this (the main) thread until `done` or the timeout.
inline bool process_events_until(const std::function<bool()>& done,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

}  // namespace vellomire::test
