#pragma once
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/unique_fd.hpp"
#include "platform/user_folders.hpp"

namespace vellomire::platform {

// The one request a later start hands to the running instance: do what "Open" does.
inline constexpr std::string_view kOpenRequest = "open\n";

// Where the instances of one identifier and user meet. The lock lives in the state folder (the
// log's folder). The request socket lives in the user's runtime folder, in a folder of its own
// that only the user may enter; without a runtime folder, beside the lock. A socket's name holds
// at most 107 bytes: where neither path fits (a long home), it lives in a folder of the user's
// own under /tmp, named after the lock, so the path always fits and different state folders
// still make different instances. A private socket folder that is not ours (another user made
// it first, or put a link or a file in its place) is not used: the instance makes one beside it
// with a random part in its name, and records the socket's path beside the lock, where later
// starts look for it.
struct InstancePlaces {
  std::filesystem::path lock_file;
  std::filesystem::path socket_file;
  // The socket's folder is ours alone and must be made (or kept) 0700.
  bool private_socket_folder = false;
};

std::optional<InstancePlaces> instance_places(const UserEnvironment& env,
                                              std::string_view identifier);

// The longest path a unix socket can be bound to (its name's room less the closing NUL).
std::size_t max_socket_path_length();

// The listening socket's backlog: connections wait there, not refused, while the instance
// serves others (a flood of idle ones must not keep a real start out). The kernel caps it.
inline constexpr int kListenBacklog = 4096;

// An flock on the lock file. The kernel lets go of it when the process dies, however it dies,
// so a crashed instance never keeps the next start out.
class InstanceLock {
 public:
  InstanceLock() = default;
  explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
  [[nodiscard]] bool held() const { return fd_.valid(); }
  // Lets others become the instance while this process still runs (before a restart).
  void release() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// The running instance's listening socket, non-blocking. Closing it also removes its path, so a
// start that comes while this instance is on its way out waits for the lock instead of talking
// to nobody.
class InstanceListener {
 public:
  InstanceListener() = default;
  InstanceListener(UniqueFd fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  InstanceListener(InstanceListener&&) noexcept = default;
  InstanceListener& operator=(InstanceListener&& other) noexcept;
  ~InstanceListener() { close(); }

  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] bool listening() const { return fd_.valid(); }
  void close();

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
};

// This process is the instance.
struct SoleInstance {
  // Not held when the lock file cannot be used; the socket then alone keeps later starts out.
  InstanceLock lock;
  InstanceListener listener;
  // Why no listener could be made (the instance then runs without taking requests).
  std::optional<std::string> listener_error;
  // Why the lock could not be taken (the lock file is a FIFO, a folder, unreadable).
  std::optional<std::string> lock_error;
  // Where later starts reach this instance.
  std::filesystem::path socket_file;
};

// Another instance runs; it was handed the request.
struct HandedOver {
  pid_t pid = 0;
};

enum class ClaimError {
  // There is no place for the lock and the socket: nothing tells whether another instance runs.
  Unusable,
  // Another instance holds the lock but took no request until the time ran out.
  NoAnswer,
};

struct ClaimFailure {
  ClaimError kind;
  std::string message;
};

struct ClaimTimings {
  // Covers an instance on its way out, which holds the lock while it no longer listens and waits
  // for its server to stop.
  std::chrono::milliseconds give_up_after{30'000};
  // Between tries while the lock is held and nobody listens: only while an instance starts or
  // ends, never in the common case.
  std::chrono::milliseconds retry{50};
};

using Claim = std::expected<std::variant<SoleInstance, HandedOver>, ClaimFailure>;

namespace xdg {
// Becomes the instance (takes the lock, then listens on the socket, replacing one a dead
// instance left) or hands `request` to the instance that holds the lock. Before it listens it
// asks the socket: an instance that runs without the lock (its lock file could not be used)
// answers there. When the lock file cannot be used, the socket alone decides.
Claim claim_or_hand_over(const InstancePlaces& places, std::string_view request,
                         ClaimTimings timings = {});

// Takes the lock without waiting; none when another process holds it.
std::expected<std::optional<InstanceLock>, std::string> try_lock(
    const std::filesystem::path& lock_file);

// Connects to the instance's socket and sends `request`; the pid of the listening process, or
// none when nobody of this user listens there.
std::optional<pid_t> send_request(const std::filesystem::path& socket_file,
                                  std::string_view request);
}  // namespace xdg

// This build's platform: on Linux the lock and socket above; on macOS the system never starts an
// application twice, so every start is the instance.
Claim claim_single_instance(const UserEnvironment& env, std::string_view identifier);

}  // namespace vellomire::platform
