#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <stop_token>

#include "core/result.hpp"
#include "core/updates/transport/http_client.hpp"

namespace vellomire::updates {

// The threads that run blocking work of the self-updater (transfers, hashing, extraction), so
// that a 500 MB download never holds a worker of the task runtime. A task co_awaits the
// result and resumes on its own executor.
//
// A job owns everything it touches: requests, sinks and functions are taken by value, and a
// sink's callbacks must hold their state by shared ownership, so that a task destroyed while
// its job runs leaves nothing dangling. The pool must be stopped (which waits for running
// jobs) before the executor of the waiting tasks goes away.
class TransferPool {
 public:
  explicit TransferPool(HttpClient& client, std::size_t threads = 2);
  ~TransferPool();
  TransferPool(const TransferPool&) = delete;
  TransferPool& operator=(const TransferPool&) = delete;

  boost::asio::awaitable<Result<HttpResponseHead>> get(HttpRequest request, HttpSink sink);

  // Runs `work` on a pool thread.
  template <class T>
  boost::asio::awaitable<Result<T>> run(std::function<Result<T>()> work) {
    return boost::asio::co_spawn(
        pool_,
        [work = std::move(work)]() -> boost::asio::awaitable<Result<T>> {
          try {
            co_return work();
          } catch (const std::exception& e) {
            co_return fail(e.what());
          }
        },
        boost::asio::use_awaitable);
  }

  // Requested by stop(). A long job that is not a transfer (reading a large manifest) asks it
  // now and then and gives up, so that stopping never waits for the job's natural end.
  [[nodiscard]] std::stop_token stop_token() const { return stop_.get_token(); }

  // Aborts the transfers under way, asks the other jobs to give up, and waits for every
  // running job.
  void stop();

 private:
  HttpClient& client_;
  std::stop_source stop_;
  boost::asio::thread_pool pool_;
};

}  // namespace vellomire::updates
