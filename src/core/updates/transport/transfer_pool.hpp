#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>

#include "core/result.hpp"
#include "core/updates/transport/http_client.hpp"

namespace vellomire::updates {

// What a job handed to a pool that was stopped gets back.
inline constexpr std::string_view kTransferPoolStopped = "the updater is stopping";

// The threads that run blocking work of the self-updater (transfers, hashing, extraction), so
// that a large download never holds a worker of the task runtime. A task co_awaits the
// result and resumes on its own executor.
//
// The threads are started when jobs come and end once they have been idle for `linger`: a check
// every few hours leaves no thread behind, and with the last thread the heap the libraries used
// on them (the parsed certificate store, the TLS state) goes back to the system.
//
// A job owns everything it touches: requests, sinks and functions are taken by value, and a
// sink's callbacks must hold their state by shared ownership, so that a task destroyed while
// its job runs leaves nothing dangling. The pool must be stopped (which waits for running
// jobs) before the executor of the waiting tasks goes away.
class TransferPool {
 public:
  static constexpr std::chrono::milliseconds kDefaultLinger{1000};

  explicit TransferPool(HttpClient& client, std::size_t threads = 2,
                        std::chrono::milliseconds linger = kDefaultLinger);
  ~TransferPool();
  TransferPool(const TransferPool&) = delete;
  TransferPool& operator=(const TransferPool&) = delete;

  boost::asio::awaitable<Result<HttpResponseHead>> get(HttpRequest request, HttpSink sink);

  // Runs `work` on a pool thread; after stop() it fails at once.
  template <class T>
  boost::asio::awaitable<Result<T>> run(std::function<Result<T>()> work) {
    if (!admit()) co_return fail(std::string(kTransferPoolStopped));
    // Named rather than temporaries of the co_await: g++ 12 destroys such temporaries twice.
    auto job = [this, work = std::move(work)]() -> boost::asio::awaitable<Result<T>> {
      const Finished finished{*this};
      try {
        co_return work();
      } catch (const std::exception& e) {
        co_return fail(e.what());
      }
    };
    auto running = boost::asio::co_spawn(context_, std::move(job), boost::asio::use_awaitable);
    co_return co_await std::move(running);
  }

  // Requested by stop(). A long job that is not a transfer (reading a large manifest) asks it
  // now and then and gives up, so that stopping never waits for the job's natural end.
  [[nodiscard]] std::stop_token stop_token() const { return stop_.get_token(); }

  // Aborts the transfers under way, asks the other jobs to give up, and waits for every
  // running job.
  void stop();

  // Threads running now, for tests.
  [[nodiscard]] std::size_t threads() const;

 private:
  struct Worker {
    std::thread thread;
    bool left = false;
  };
  struct Finished {
    TransferPool& pool;
    ~Finished() { pool.job_finished(); }
  };

  // Counts a job in and starts a thread when every running one has a job; false once stopped.
  bool admit();
  void job_finished();
  void work(Worker& self);
  void join_left_locked();

  HttpClient& client_;
  std::stop_source stop_;
  std::size_t max_threads_;
  std::chrono::milliseconds linger_;
  boost::asio::io_context context_;

  mutable std::mutex mutex_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_;  // till stop
  bool stopping_ = false;
  std::size_t unfinished_ = 0;  // jobs admitted and not yet finished
  std::size_t running_ = 0;     // threads that have not decided to leave
  std::list<Worker> workers_;
};

}  // namespace vellomire::updates
