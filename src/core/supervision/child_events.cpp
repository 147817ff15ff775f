#include "core/supervision/child_events.hpp"

#include <sys/wait.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "core/os_error.hpp"
#include "core/supervision/line_splitter.hpp"

namespace vellomire::supervision {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A child that handed its output pipes to a process of its own keeps them open after it ended;
// its remaining output is waited for this long before the end is reported without it.
constexpr std::chrono::milliseconds kDrainGrace{500};
// Events waiting for the monitor before the readers pause (and the child blocks on a full pipe).
// An output event holds what one read completed, at most a read's worth of bytes on top of one
// line cut at the splitter's limit, so this also bounds the bytes waiting.
constexpr std::size_t kChannelCapacity = 16;
constexpr std::size_t kReadSize = 4096;

// An empty optional marks the end of the stream; closing the channel would drop what is buffered.
using Channel =
    asio::experimental::concurrent_channel<void(error_code, std::optional<ProcessEvent>)>;

struct Watch {
  Watch(const asio::any_io_executor& executor, std::shared_ptr<ChildRecord> record,
        UniqueFd ended_fd, UniqueFd out_fd, UniqueFd err_fd)
      : strand(asio::make_strand(executor)),
        channel(strand, kChannelCapacity),
        out(strand, out_fd.release()),
        err(strand, err_fd.release()),
        exit_fd(strand, ended_fd.release()),
        drained(strand),
        child(std::move(record)) {}

  asio::strand<asio::any_io_executor> strand;
  Channel channel;
  asio::readable_pipe out;
  asio::readable_pipe err;
  asio::posix::stream_descriptor exit_fd;
  asio::steady_timer drained;  // woken when the last reader is done
  int open_readers = 2;        // strand only
  std::shared_ptr<ChildRecord> child;
};

asio::awaitable<bool> send(Watch& w, std::optional<ProcessEvent> event) {
  auto [ec] = co_await w.channel.async_send(error_code{}, std::move(event), kTuple);
  co_return !ec;
}

ProcessEvent output_event(bool from_stdout, LineBatch lines) {
  if (from_stdout) return StdoutLines{std::move(lines)};
  return StderrLines{std::move(lines)};
}

asio::awaitable<void> read_lines(std::shared_ptr<Watch> w, bool from_stdout) {
  asio::readable_pipe& pipe = from_stdout ? w->out : w->err;
  LineSplitter splitter;
  std::array<char, kReadSize> buffer{};
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), kTuple);
    // Whatever this read completed goes to the monitor as one event: one hand-over, one wake-up.
    LineBatch lines;
    splitter.feed(std::string_view(buffer.data(), n), lines);
    if (ec) splitter.finish(lines);
    if (!lines.empty() && !co_await send(*w, output_event(from_stdout, std::move(lines)))) break;
    if (ec) {
      // End of file is the normal end; an abort or a closed pipe means the watch is winding up.
      if (ec != asio::error::eof && ec != asio::error::operation_aborted &&
          ec != asio::error::bad_descriptor)
        co_await send(*w, RunnerError{"Failed to read the server's output: " + os_error_text(ec)});
      break;
    }
  }
  error_code ignored;
  pipe.close(ignored);
  if (--w->open_readers == 0) w->drained.cancel();
}

Terminated from_wait_status(int status) {
  Terminated t;
  if (WIFEXITED(status)) t.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) t.signal = WTERMSIG(status);
  return t;
}

asio::awaitable<void> wait_for_end(std::shared_ptr<Watch> w) {
  // The descriptor turns readable when the child ends; nothing polls while it runs.
  auto [wait_error] =
      co_await w->exit_fd.async_wait(asio::posix::descriptor_base::wait_read, kTuple);
  if (wait_error) {
    co_await send(*w, RunnerError{"Failed to wait for the server: " + os_error_text(wait_error)});
    co_await send(*w, std::nullopt);
    co_return;
  }
  error_code ignored;
  w->exit_fd.close(ignored);
  // Helpers the child started must not outlive it, holding its port and its output pipes. Its
  // zombie keeps the group ours until the reap below.
  w->child->kill_group_leftovers();

  // Whatever the child wrote before it ended is in the pipes: deliver it first. The child stays
  // unreaped meanwhile, so a stop that signals it now reaches its zombie and nobody else.
  if (w->open_readers > 0) {
    w->drained.expires_after(kDrainGrace);
    co_await w->drained.async_wait(kTuple);
  }
  if (w->open_readers > 0) {
    w->out.close(ignored);
    w->err.close(ignored);
    while (w->open_readers > 0) {
      w->drained.expires_at(asio::steady_timer::time_point::max());
      co_await w->drained.async_wait(kTuple);
    }
  }

  Terminated end;
  if (auto status = w->child->reap()) {
    end = from_wait_status(*status);
  } else {
    // The descriptor said it ended, so the monitor must learn of it even without the status.
    co_await send(*w, RunnerError{"Failed to read the server's exit status: " +
                                  os_error_text(status.error())});
  }
  if (co_await send(*w, end)) co_await send(*w, std::nullopt);
}

class ChildEventStream final : public EventStream {
 public:
  explicit ChildEventStream(std::shared_ptr<Watch> watch) : watch_(std::move(watch)) {}

  ~ChildEventStream() override {
    // Readers blocked on a full channel give up; readers waiting for output stop. The end of the
    // child is still awaited, so it is reaped.
    watch_->channel.close();
    asio::post(watch_->strand, [w = watch_] {
      error_code ignored;
      w->out.close(ignored);
      w->err.close(ignored);
    });
  }

  asio::awaitable<std::optional<ProcessEvent>> next() override {
    if (ended_) co_return std::nullopt;
    auto [ec, event] = co_await watch_->channel.async_receive(kTuple);
    if (ec || !event) {
      ended_ = true;
      co_return std::nullopt;
    }
    co_return std::move(event);
  }

 private:
  std::shared_ptr<Watch> watch_;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<EventStream> watch_child(asio::any_io_executor executor,
                                         std::shared_ptr<ChildRecord> child, UniqueFd ended_fd,
                                         UniqueFd stdout_read, UniqueFd stderr_read) {
  auto watch = std::make_shared<Watch>(executor, std::move(child), std::move(ended_fd),
                                       std::move(stdout_read), std::move(stderr_read));
  asio::co_spawn(watch->strand, read_lines(watch, true), asio::detached);
  asio::co_spawn(watch->strand, read_lines(watch, false), asio::detached);
  asio::co_spawn(watch->strand, wait_for_end(watch), asio::detached);
  return std::make_unique<ChildEventStream>(std::move(watch));
}

}  // namespace vellomire::supervision
