/*
 * Runs the given number of worker threads over one io_context. The work guard keeps the context
 * from returning while it has no work. spawn detaches coroutines and logs their exceptions, and
 * stop releases the guard, stops the context and joins the workers.
 */
#include "core/runtime/runtime.hpp"

#include <pthread.h>

#include <boost/asio/detached.hpp>
#include <exception>

#include "core/logging/log.hpp"

namespace vellomire {

Runtime::Runtime(unsigned worker_threads) : guard_(context_.get_executor()) {
  for (unsigned i = 0; i < worker_threads; ++i) {
    workers_.emplace_back([this] {
      // Named so that a look at the process (top -H, /proc) tells the workers apart.
      ::pthread_setname_np(::pthread_self(), "vm-runtime");
      context_.run();
    });
  }
}

Runtime::~Runtime() {
  stop();
}

void Runtime::spawn(boost::asio::awaitable<void> task, std::string what) {
  boost::asio::co_spawn(context_, std::move(task), [what = std::move(what)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::error(log::kDefaultTarget, "Task {} failed: {}", what, ex.what());
    } catch (...) {
      log::error(log::kDefaultTarget, "Task {} failed", what);
    }
  });
}

void Runtime::stop() {
  // The guard is dropped and the context stopped so that each worker's run() returns. A worker
  // that calls stop itself is not joined, since joining the calling thread would fail.
  guard_.reset();
  context_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id()) worker.join();
  }
  workers_.clear();
}

}  // namespace vellomire
