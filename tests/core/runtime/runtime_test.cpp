// The task runtime: results come back to a blocked caller, and a task that throws is logged
// without taking the runtime (or the process) down.
#include "core/runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>
#include <string>

#include "support/recording_log.hpp"

namespace vellomire {
namespace {

namespace asio = boost::asio;

asio::awaitable<std::string> worker_name_after_a_timer() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(5));
  co_await timer.async_wait(asio::use_awaitable);
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  co_return std::string(name);
}

asio::awaitable<void> throwing_task() {
  throw std::runtime_error("the disk is on fire");
  co_return;
}

TEST(Runtime, BlockOnReturnsWhatATaskOnAWorkerProduced) {
  Runtime runtime;
  EXPECT_EQ(runtime.block_on(worker_name_after_a_timer()), "vm-runtime");
}

TEST(Runtime, ATaskThatThrowsIsLoggedAndTheRuntimeGoesOn) {
  test::RecordingLog log;
  Runtime runtime;
  runtime.spawn(throwing_task(), "sidecar monitor");
  ASSERT_TRUE(log.wait_for_message("Task sidecar monitor failed: the disk is on fire",
                                   std::chrono::seconds(10)));
  EXPECT_EQ(log.records().front().level, log::Level::Error);
  EXPECT_EQ(runtime.block_on(worker_name_after_a_timer()), "vm-runtime");
}

TEST(Runtime, StopEndsPendingWorkWithoutWaitingForIt) {
  Runtime runtime;
  runtime.spawn(
      []() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);
      }(),
      "sleeper");
  const auto start = std::chrono::steady_clock::now();
  runtime.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace vellomire
