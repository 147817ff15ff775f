// Started by the restart tests in place of the app: tells through the descriptor named in
// VELLOMIRE_PROBE_REPORT_FD whether it could take the lock at VELLOMIRE_PROBE_LOCK.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/single_instance.hpp"

int main() {
  const char* lock = std::getenv("VELLOMIRE_PROBE_LOCK");
  const char* report = std::getenv("VELLOMIRE_PROBE_REPORT_FD");
  if (!lock || !report) return 2;
  auto got = vellomire::platform::xdg::try_lock(lock);
  const char* word = !got ? "error\n" : *got ? "instance\n" : "busy\n";
  return ::write(std::atoi(report), word, std::strlen(word)) > 0 ? 0 : 1;
}
