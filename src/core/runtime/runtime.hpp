#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <thread>
#include <vector>

namespace vellomire {

// The asynchronous task runtime: one io_context run by worker threads under a work guard.
// Detached tasks are C++20 coroutines; nothing here touches the main thread.
class Runtime {
 public:
  explicit Runtime(unsigned worker_threads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return context_; }
  boost::asio::io_context::executor_type executor() { return context_.get_executor(); }

  // Starts a detached task. An exception escaping it is logged under `what`, never rethrown.
  void spawn(boost::asio::awaitable<void> task, std::string what);

  // Drives a task to completion from a thread that is not a worker (the exit path).
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(context_, std::move(task), boost::asio::use_future).get();
  }

  // Stops the workers and joins them; pending tasks are destroyed with the runtime.
  void stop();

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::jthread> workers_;
};

}  // namespace vellomire
