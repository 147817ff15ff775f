#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/os_error.hpp"
#include "core/result.hpp"

namespace vellomire::platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";

bool fits_a_socket(const fs::path& path) {
  return path.native().size() <= max_socket_path_length();
}

std::optional<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (!fits_a_socket(path)) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// FNV-1a: stable across builds and versions, so that an updated app still finds the instance
// of the version before. Only tells state folders apart; the peer check guards the socket.
std::uint64_t path_key(const std::string& text) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// A socket path of at most 48 bytes whatever the home: a folder of this user's own in /tmp
// (the sticky bit keeps others from replacing it once it is ours), one socket per lock.
fs::path short_socket_path(const fs::path& lock_file) {
  char name[32];
  std::snprintf(name, sizeof(name), "%016llx.sock",
                static_cast<unsigned long long>(path_key(lock_file.native())));
  return fs::path("/tmp") / ("vellomire-" + std::to_string(::geteuid())) / name;
}

// The folder that holds the socket, when it is ours alone: made 0700, or brought back to 0700
// when we own it; one that belongs to someone else is refused.
Result<> make_private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("cannot create " + folder.string() + ": " + os_error_text(errno));
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail("cannot open " + folder.string() + ": " + os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  if (st.st_uid != ::geteuid()) return fail(folder.string() + " belongs to another user");
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
    return fail("cannot make " + folder.string() + " private: " + os_error_text(errno));
  return {};
}

Result<InstanceListener> listen_on(const fs::path& path) {
  auto address = socket_address(path);
  if (!address) return fail("the socket path " + path.string() + " is too long");
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(os_error_text(errno));
  // Whoever held the lock before us is gone; a socket file it left behind leads nowhere.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail("cannot remove " + path.string() + ": " + os_error_text(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0)
    return fail("cannot bind " + path.string() + ": " + os_error_text(errno));
  InstanceListener listener(std::move(fd), path);
  // The user alone may connect; the peer check on every connection stays the real guard.
  (void)::chmod(path.c_str(), 0600);
  if (::listen(listener.fd(), kListenBacklog) != 0) return fail(os_error_text(errno));
  return listener;
}

SoleInstance become_instance(InstanceLock lock, const InstancePlaces& places) {
  SoleInstance sole{std::move(lock), {}, std::nullopt, std::nullopt, places.socket_file};
  if (places.private_socket_folder) {
    if (auto made = make_private_folder(places.socket_file.parent_path()); !made) {
      sole.listener_error = made.error();
      return sole;
    }
  }
  if (auto listener = listen_on(places.socket_file)) {
    sole.listener = std::move(*listener);
  } else {
    sole.listener_error = listener.error();
  }
  return sole;
}

}  // namespace

std::optional<InstancePlaces> instance_places(const UserEnvironment& env,
                                              std::string_view identifier) {
  auto state = log_base(env);
  if (!state) return std::nullopt;
  const fs::path own_state = *state / std::string(identifier);
  InstancePlaces places{own_state / kLockName, own_state / kSocketName, false};
#if !defined(__APPLE__)
  if (auto runtime = xdg::runtime_base(env)) {
    fs::path in_runtime = *runtime / std::string(identifier) / kSocketName;
    if (fits_a_socket(in_runtime)) return InstancePlaces{places.lock_file, in_runtime, true};
  }
#endif
  if (!fits_a_socket(places.socket_file))
    places = InstancePlaces{places.lock_file, short_socket_path(places.lock_file), true};
  return places;
}

std::size_t max_socket_path_length() {
  return sizeof(sockaddr_un::sun_path) - 1;
}

InstanceListener& InstanceListener::operator=(InstanceListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
  }
  return *this;
}

void InstanceListener::close() {
  if (!fd_) return;
  // Removed while still bound: no later instance can have bound this path in between, as it
  // would need the lock this process still holds, or (without a usable lock) would have found
  // this one answering.
  ::unlink(path_.c_str());
  fd_.reset();
}

namespace xdg {

std::expected<std::optional<InstanceLock>, std::string> try_lock(const fs::path& lock_file) {
  // Not following a link and not blocking on a FIFO someone put in its place.
  UniqueFd fd(
      ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd)
    return std::unexpected("cannot open " + lock_file.string() + ": " + os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(lock_file.string() + " is not a regular file");
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<InstanceLock>{};
    return std::unexpected("cannot lock " + lock_file.string() + ": " + os_error_text(errno));
  }
  return std::optional<InstanceLock>{InstanceLock(std::move(fd))};
}

std::optional<pid_t> send_request(const fs::path& socket_file, std::string_view request) {
  auto address = socket_address(socket_file);
  if (!address) return std::nullopt;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::nullopt;
  // A local connect completes at once or fails at once (nobody listens, or the backlog is full).
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0)
    return std::nullopt;
  // The listener's credentials as of its listen(): only this user's instance gets the request.
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid())
    return std::nullopt;
  // A few bytes into a fresh connection's empty buffer: the write completes without waiting.
  const ssize_t sent =
      ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent != static_cast<ssize_t>(request.size())) return std::nullopt;
  return peer.pid;
}

Claim claim_or_hand_over(const InstancePlaces& places, std::string_view request,
                         ClaimTimings timings) {
  const auto deadline = std::chrono::steady_clock::now() + timings.give_up_after;
  for (;;) {
    // The socket first: it answers for an instance whether or not that one holds the lock.
    if (auto pid = send_request(places.socket_file, request)) return HandedOver{*pid};
    auto lock = try_lock(places.lock_file);
    if (!lock) {
      // Someone put a FIFO or a folder in the lock's place, or took our access to it. Nobody
      // answered on the socket, so no instance runs: this start becomes one without the lock,
      // and its socket keeps later starts from becoming more.
      auto sole = become_instance(InstanceLock{}, places);
      sole.lock_error = lock.error();
      return sole;
    }
    if (*lock) return become_instance(std::move(**lock), places);
    // The lock is held and nobody answers: the instance is just starting (it listens right
    // after taking the lock) or on its way out (it stopped listening and still stops its
    // server). Either ends soon; try both again.
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(ClaimFailure{
          ClaimError::NoAnswer, "another instance holds " + places.lock_file.string() +
                                    " but does not answer on " + places.socket_file.string()});
    std::this_thread::sleep_for(timings.retry);
  }
}

}  // namespace xdg

}  // namespace vellomire::platform
