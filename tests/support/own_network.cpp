// Runs a command in a network namespace of its own, with loopback up: every test that starts
// the app, its server or a release server then finds port 8030 (and any other fixed port) free,
// so such tests run side by side rather than one at a time.
// Usage: vellomire-own-network <command> [arguments...]
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int fail(const char* step) {
  std::fprintf(stderr,
               "vellomire-own-network: %s: %s (configure with -DVELLOMIRE_TEST_OWN_NETWORK=OFF "
               "to run the tests on the machine's network, one at a time where they share a "
               "port)\n",
               step, std::strerror(errno));
  return 125;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vellomire-own-network <command> [arguments...]\n");
    return 125;
  }
  if (::unshare(CLONE_NEWNET) != 0) return fail("cannot make a network namespace");
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return fail("cannot open a socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFFLAGS, &request) != 0) return fail("cannot read the loopback's flags");
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(s, SIOCSIFFLAGS, &request) != 0) return fail("cannot bring the loopback up");
  ::close(s);
  ::execvp(argv[1], argv + 1);
  return fail(argv[1]);
}
