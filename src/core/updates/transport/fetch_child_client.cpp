#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/os_error.hpp"
#include "core/updates/transport/fetch_child.hpp"
#include "core/updates/transport/fetch_child_wire.hpp"

namespace vellomire::updates {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kStopped = "the transfer was stopped";
// How long a child that has answered, or closed its end, may take to end by itself.
constexpr std::chrono::milliseconds kEndGrace{2000};
// Without an abort pipe, how often a waiting transfer looks at the abort flag.
constexpr std::chrono::milliseconds kAbortLookInterval{250};

// Waits until `fd` is readable or `timeout` has passed (none: no bound); whether it is.
bool wait_readable(int fd, std::optional<std::chrono::milliseconds> timeout) {
  const auto until = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
  for (;;) {
    int ms = -1;
    if (until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
      ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::string describe_end(const std::expected<int, int>& status) {
  if (!status) return "its end could not be read: " + os_error_text(status.error());
  if (WIFEXITED(*status)) return "exit status " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "ended by signal " + std::to_string(WTERMSIG(*status));
  return "wait status " + std::to_string(*status);
}

// Ends the child whatever way its transfer ends: a child that answered or closed its end is
// given a moment to end by itself, any other is killed at once; either is reaped.
class ChildEnd {
 public:
  explicit ChildEnd(std::shared_ptr<supervision::ChildRecord> record)
      : record_(std::move(record)) {}
  ~ChildEnd() {
    if (!status_) (void)end(false);
  }
  ChildEnd(const ChildEnd&) = delete;
  ChildEnd& operator=(const ChildEnd&) = delete;

  // How it ended, as its wait status or the reason that is unknown.
  const std::expected<int, int>& end(bool may_end_by_itself) {
    if (!status_) {
      if (!may_end_by_itself || !wait_readable(record_->ended_fd(), kEndGrace))
        (void)record_->send(SIGKILL);
      (void)wait_readable(record_->ended_fd(), std::nullopt);
      status_ = record_->reap();
    }
    return *status_;
  }

 private:
  std::shared_ptr<supervision::ChildRecord> record_;
  std::optional<std::expected<int, int>> status_;
};

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What the frames so far made of the transfer: none while it goes on.
struct Progress {
  std::optional<HttpResponseHead> head;
  std::optional<Result<HttpResponseHead>> result;
  bool answered = false;  // the child said it was done: it ends by itself
};

void take_frame(const fetch_wire::Frame& frame, HttpSink& sink, Progress& p) {
  const auto unreadable = [&] { p.result = fail(std::string(fetch_wire::kUnreadableAnswer)); };
  switch (frame.kind) {
    case fetch_wire::FrameKind::Head: {
      auto head = fetch_wire::decode_head(frame.payload);
      if (!head || p.head) return unreadable();
      p.head = *head;
      // A refused body ends the transfer successfully with this head, as in CurlHttpClient.
      if (sink.on_head && !sink.on_head(*p.head)) p.result = *p.head;
      return;
    }
    case fetch_wire::FrameKind::Body:
      if (!p.head) return unreadable();
      if (sink.on_chunk) {
        if (auto written = sink.on_chunk(frame.payload); !written) p.result = fail(written.error());
      }
      return;
    case fetch_wire::FrameKind::Done:
      if (!p.head) return unreadable();
      p.answered = true;
      p.result = *p.head;
      return;
    case fetch_wire::FrameKind::Failed:
      p.answered = true;
      p.result = fail(frame.payload);
      return;
  }
}

}  // namespace

ChildHttpClient::ChildHttpClient(CurlOptions options, FetchChildStarter starter)
    : options_(std::move(options)), starter_(std::move(starter)) {
  int fds[2];
  if (::pipe(fds) == 0) {
    abort_read_.reset(fds[0]);
    abort_write_.reset(fds[1]);
    for (int fd : fds) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    (void)::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  }
}

ChildHttpClient::~ChildHttpClient() = default;

void ChildHttpClient::abort_all() {
  aborted_.store(true);
  if (abort_write_) {
    const char stop = 1;
    (void)!::write(abort_write_.get(), &stop, 1);
  }
}

Result<HttpResponseHead> ChildHttpClient::get(const HttpRequest& request, HttpSink& sink) {
  if (aborted_.load()) return fail(std::string(kStopped));
  std::optional<std::chrono::milliseconds> time_left;
  if (request.deadline) {
    time_left = std::chrono::ceil<std::chrono::milliseconds>(*request.deadline - Clock::now());
    if (time_left->count() <= 0) return fail(std::string(kTransferDeadlineMessage));
  }
  auto started = starter_();
  if (!started) return fail(std::string(kFetchNotStarted) + started.error());
  ChildEnd child(std::move(started->record));
  const UniqueFd channel = std::move(started->channel);

  // A child that ended before it read the request tells how when its end of the channel closes.
  if (send_all(channel.get(), fetch_wire::encode_request(request, time_left, options_)))
    (void)::shutdown(channel.get(), SHUT_WR);

  fetch_wire::FrameReader reader;
  Progress progress;
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    while (!progress.result) {
      auto frame = reader.next();
      if (!frame) return fail(frame.error());
      if (!*frame) break;
      take_frame(**frame, sink, progress);
    }
    if (progress.result) {
      (void)child.end(progress.answered);
      return std::move(*progress.result);
    }

    int timeout_ms = -1;
    if (request.deadline) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*request.deadline - Clock::now());
      if (left.count() <= 0) return fail(std::string(kTransferDeadlineMessage));
      timeout_ms = static_cast<int>(left.count());
    }
    if (!abort_read_ && (timeout_ms < 0 || timeout_ms > kAbortLookInterval.count()))
      timeout_ms = static_cast<int>(kAbortLookInterval.count());
    pollfd waits[2] = {{channel.get(), POLLIN, 0}, {abort_read_.get(), POLLIN, 0}};
    const int ready = ::poll(waits, 2, timeout_ms);
    if (aborted_.load()) return fail(std::string(kStopped));
    if (ready < 0 && errno != EINTR) return fail(os_error_text(errno));
    if (ready <= 0) continue;

    ssize_t n = ::read(channel.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // A child that ended without reading all of the request resets the channel.
      if (errno != ECONNRESET) return fail(os_error_text(errno));
      n = 0;
    }
    if (n == 0)
      return fail("the transfer's process ended without an answer (" +
                  describe_end(child.end(true)) + ")");
    reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace vellomire::updates
