/*
 * Implements the self-pipe of ExitSignals. The constructor opens a non-blocking pipe and installs
 * the handler, and the destructor restores default handling before it closes both ends.
 */
#include "shell/exit_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>

namespace vellomire::shell {
namespace {

int g_write_fd = -1;

// Does nothing but one write, which POSIX permits inside a signal handler, and restores errno so
// the code it interrupted sees its own value.
void on_signal(int signo) {
  int saved = errno;
  auto byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = ::write(g_write_fd, &byte, 1);
  errno = saved;
}

constexpr int kExitSignals[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

ExitSignals::ExitSignals(QObject* parent) : QObject(parent) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_fd_ = fds[0];
  g_write_fd = fds[1];
  notifier_ = std::make_unique<QSocketNotifier>(read_fd_, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &ExitSignals::on_readable);

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART makes slow system calls that the signal interrupted resume instead of failing with
  // EINTR.
  sa.sa_flags = SA_RESTART;
  for (int signo : kExitSignals) ::sigaction(signo, &sa, nullptr);
}

ExitSignals::~ExitSignals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int signo : kExitSignals) ::sigaction(signo, &sa, nullptr);
  notifier_.reset();
  if (read_fd_ >= 0) ::close(read_fd_);
  if (g_write_fd >= 0) ::close(g_write_fd);
  g_write_fd = -1;
}

void ExitSignals::on_readable() {
  // Every queued byte is drained, so several signals lead to one exit and the notifier does not
  // fire again for stale bytes.
  unsigned char byte = 0;
  bool any = false;
  while (::read(read_fd_, &byte, 1) == 1) any = true;
  if (any) QCoreApplication::exit(0);
}

}  // namespace vellomire::shell
