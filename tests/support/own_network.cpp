// Runs a command in a network namespace of its own, with loopback up: every test that starts
// the app, its server or a release server then finds port 8030 (and any other fixed port) free,
// so such tests run side by side rather than one at a time.
// The X servers the tests start (Xvfb -displayfd) tell a display in use by its abstract socket,
// which a network namespace hides: two of them would both take :0, and the second would replace
// the first's socket file. So the command also gets a folder of X sockets of its own.
// Usage: vellomire-own-network <command> [arguments...]
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
    return fail("cannot make a network and mount namespace");
  // Mounts made here stay here.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return fail("cannot make the mounts private");
  constexpr const char* kXSockets = "/tmp/.X11-unix";
  if (::mkdir(kXSockets, 01777) != 0 && errno != EEXIST) return fail("cannot make /tmp/.X11-unix");
  if (::mount("tmpfs", kXSockets, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
    return fail("cannot mount a folder of X sockets");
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
