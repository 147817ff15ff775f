#include "core/updates/transport/transfer_pool.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vellomire::updates {

TransferPool::TransferPool(HttpClient& client, std::size_t threads,
                           std::chrono::milliseconds linger)
    : client_(client),
      max_threads_(threads == 0 ? 1 : threads),
      linger_(linger),
      keep_(context_.get_executor()) {}

TransferPool::~TransferPool() {
  stop();
}

boost::asio::awaitable<Result<HttpResponseHead>> TransferPool::get(HttpRequest request,
                                                                   HttpSink sink) {
  auto* client = &client_;
  return run<HttpResponseHead>(
      [client, request = std::move(request), sink = std::move(sink)]() mutable {
        return client->get(request, sink);
      });
}

bool TransferPool::admit() {
  const std::lock_guard lock(mutex_);
  if (stopping_) return false;
  join_left_locked();
  ++unfinished_;
  if (running_ < max_threads_ && running_ < unfinished_) {
    Worker& worker = workers_.emplace_back();
    ++running_;
    worker.thread = std::thread([this, &worker] { work(worker); });
  }
  return true;
}

void TransferPool::job_finished() {
  const std::lock_guard lock(mutex_);
  --unfinished_;
}

void TransferPool::work(Worker& self) {
  bool last = false;
  for (;;) {
    if (context_.run_one_for(linger_) > 0) continue;
    const std::lock_guard lock(mutex_);
    // A job admitted meanwhile is counted before it is queued: a thread stays for it unless the
    // others can take every unfinished job.
    if (!stopping_ && unfinished_ >= running_) continue;
    --running_;
    self.left = true;
    last = running_ == 0 && !stopping_;
    break;
  }
#if defined(__GLIBC__)
  // The libraries free what a check used on these threads, but glibc keeps freed heap mapped in
  // each thread's arena; the last thread to leave hands it back.
  if (last) ::malloc_trim(0);
#else
  (void)last;
#endif
}

void TransferPool::join_left_locked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!it->left) {
      ++it;
      continue;
    }
    // It has left its loop; at most its trim is still under way.
    it->thread.join();
    it = workers_.erase(it);
  }
}

void TransferPool::stop() {
  stop_.request_stop();
  client_.abort_all();
  std::list<Worker> workers;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    keep_.reset();
    // Each thread runs what is queued and leaves once nothing is left. Moved node by node, so
    // the threads' own entries stay where they are.
    workers.splice(workers.end(), workers_);
  }
  // Joined without the lock: the threads take it on their way out.
  for (auto& worker : workers) worker.thread.join();
}

std::size_t TransferPool::threads() const {
  const std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace vellomire::updates
