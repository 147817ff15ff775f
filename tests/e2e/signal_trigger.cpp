#include "signal_trigger.hpp"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vellomire::e2e {
namespace {

sigset_t only(int signo) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  return set;
}

}  // namespace

SignalTrigger::SignalTrigger(int signo) {
  const sigset_t set = only(signo);
  if (int failed = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); failed != 0)
    throw std::system_error(failed, std::generic_category(), "pthread_sigmask");
  fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd_ < 0) {
    const int error = errno;
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    throw std::system_error(error, std::generic_category(), "signalfd");
  }
}

SignalTrigger::~SignalTrigger() {
  notifier_.reset();
  ::close(fd_);
  // The signal stays blocked: one that came late would otherwise end the process, by the
  // default action, in the middle of its orderly exit.
}

void SignalTrigger::call_on_arrival(std::function<void()> fn) {
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                   [fd = fd_, fn = std::move(fn)] {
                     signalfd_siginfo info{};
                     while (::read(fd, &info, sizeof info) == sizeof info) fn();
                   });
}

}  // namespace vellomire::e2e
