#pragma once
#include <QSocketNotifier>
#include <functional>
#include <memory>

namespace vellomire::e2e {

// A signal turned into a call on the Qt loop, read from a signalfd. The signal is blocked when
// this is made, so make it before the first thread starts (QApplication starts some): threads
// inherit the mask, and one without it would take the signal's default action, which ends the
// process.
class SignalTrigger {
 public:
  explicit SignalTrigger(int signo);
  ~SignalTrigger();
  SignalTrigger(const SignalTrigger&) = delete;
  SignalTrigger& operator=(const SignalTrigger&) = delete;

  // From here on, every arrival runs `fn` on the loop of the calling thread; signals that came
  // before are pending and run it once the loop runs.
  void call_on_arrival(std::function<void()> fn);

 private:
  int fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace vellomire::e2e
