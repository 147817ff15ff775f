// Hand-over to the main thread's event loop: only while the loop runs, in order, on that thread.
#include "shell/main_thread.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <thread>
#include <vector>

#include "qt_test_app.hpp"

namespace vellomire::shell {
namespace {

// post refuses before loop_started and after loop_ended, and gives a reason. The refused closure
// is never queued: processing events afterwards still leaves `ran` false.
TEST(MainThreadDispatcher, RefusesBeforeTheLoopStartsAndAfterItEnds) {
  MainThreadDispatcher dispatcher;
  bool ran = false;
  auto before = dispatcher.post([&] { ran = true; });
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error(), "the event loop is not running");

  dispatcher.loop_started();
  dispatcher.loop_ended();
  EXPECT_FALSE(dispatcher.post([&] { ran = true; }).has_value());
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
}

// A worker thread posts five closures. After the join, events are pumped until all five have run.
// They must run in posting order and only on the application's main thread. loop_ended at the end
// puts the dispatcher back into its refusing state.
TEST(MainThreadDispatcher, ClosuresFromOtherThreadsRunOnTheMainThreadInOrder) {
  MainThreadDispatcher dispatcher;
  dispatcher.loop_started();
  QThread* const main_thread = QCoreApplication::instance()->thread();
  std::vector<int> order;  // touched on the main thread only
  std::atomic<bool> all_on_main{true};

  std::thread worker([&] {
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(dispatcher
                      .post([&, i] {
                        if (QThread::currentThread() != main_thread) all_on_main = false;
                        order.push_back(i);
                      })
                      .has_value());
    }
  });
  worker.join();
  ASSERT_TRUE(test::process_events_until([&] { return order.size() == 5; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(all_on_main);
  dispatcher.loop_ended();
}

}  // namespace
}  // namespace vellomire::shell
