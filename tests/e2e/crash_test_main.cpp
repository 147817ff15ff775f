// The app as shipped, plus a fault the tests can trigger: SIGUSR2 makes a thread of its own
// write through a null pointer. Built into the crash-test bundle only, never into the app.
#include <signal.h>

#include <thread>

#include "app/run.hpp"

namespace {

__attribute__((noinline)) void fault_on_request() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

// Blocked here, before any other thread exists, so that every thread inherits the block and
// only the waiting thread ever takes the signal.
void arm_fault_on_sigusr2() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int signo = 0;
    if (::sigwait(&set, &signo) == 0) fault_on_request();
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  arm_fault_on_sigusr2();
  vellomire::run(argc, argv);
}
