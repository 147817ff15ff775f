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
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/os_error.hpp"
#include "core/prefs/pref_file.hpp"
#include "core/result.hpp"

namespace vellomire::platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
// Beside the lock: the socket's path, when the instance had to make a folder of its own with a
// random name for it.
constexpr const char* kSocketRecordName = "instance.socket";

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

fs::path socket_record(const InstancePlaces& places) {
  return places.lock_file.parent_path() / kSocketRecordName;
}

// A folder beside the socket's usual one, named after it with a random part: what the instance
// makes when the usual one is not its own.
bool is_fallback_folder(const fs::path& folder, const InstancePlaces& places) {
  const fs::path usual = places.socket_file.parent_path();
  return folder.parent_path() == usual.parent_path() &&
         folder.filename().native().starts_with(usual.filename().native() + "-");
}

// The socket in a folder of the instance's own with a random name, as the record beside the
// lock names it; none when there is no record, or what it names is not such a folder of ours.
std::optional<fs::path> recorded_socket(const InstancePlaces& places) {
  if (!places.private_socket_folder) return std::nullopt;
  // Read as any file someone else may have put there: without waiting, small, no link.
  auto text = prefs::read_small_file(socket_record(places), 4096, false);
  if (!text || text->empty() || text->back() != '\n') return std::nullopt;
  const fs::path socket(text->substr(0, text->size() - 1));
  if (socket.filename() != places.socket_file.filename() || !fits_a_socket(socket) ||
      !is_fallback_folder(socket.parent_path(), places))
    return std::nullopt;
  struct stat st {};
  if (::lstat(socket.parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::nullopt;
  return socket;
}

// Where the socket goes when its usual folder is not ours to use (another user made it, or put
// a link or a file in its place): the folder the record names when it is still ours, else a new
// one beside the usual folder with a random name (made 0700 and ours by mkdtemp), whose path is
// then recorded beside the lock for later starts.
Result<fs::path> fallback_socket(const InstancePlaces& places) {
  if (auto recorded = recorded_socket(places)) return *recorded;
  std::string folder = places.socket_file.parent_path().native() + "-XXXXXX";
  const fs::path socket = fs::path(folder) / places.socket_file.filename();
  if (!fits_a_socket(socket)) return fail("the socket path " + socket.string() + " is too long");
  if (::mkdtemp(folder.data()) == nullptr)
    return fail("cannot create " + folder + ": " + os_error_text(errno));
  const fs::path made = fs::path(folder) / places.socket_file.filename();
  if (auto recorded = prefs::replace_file(socket_record(places), made.native() + "\n"); !recorded) {
    ::rmdir(folder.c_str());
    return fail("cannot record " + made.string() + " in " + socket_record(places).string() + ": " +
                recorded.error());
  }
  return made;
}

SoleInstance become_instance(InstanceLock lock, const InstancePlaces& places) {
  SoleInstance sole{std::move(lock), {}, std::nullopt, std::nullopt, places.socket_file};
  if (places.private_socket_folder) {
    if (auto made = make_private_folder(places.socket_file.parent_path()); !made) {
      auto elsewhere = fallback_socket(places);
      if (!elsewhere) {
        sole.listener_error = made.error() + "; " + elsewhere.error();
        return sole;
      }
      sole.socket_file = *elsewhere;
    }
  }
  if (auto listener = listen_on(sole.socket_file)) {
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
    // The socket first: it answers for an instance whether or not that one holds the lock. It is
    // in its usual place, or where the record beside the lock says when that place was not ours.
    if (auto pid = send_request(places.socket_file, request)) return HandedOver{*pid};
    if (auto recorded = recorded_socket(places))
      if (auto pid = send_request(*recorded, request)) return HandedOver{*pid};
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
