/*
 * Exercises the serial queue, the concurrent queue and the event loop with real threads posting,
 * cancelling, quitting and destroying. Results are read after a join, a promise or the end of
 * run(), which orders the reads after the tasks' writes.
 */
#include "platform/queues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {
namespace {

TEST(SerialQueue, RunsTasksOneAtATimeInPostingOrderFromManyThreads) {
  std::vector<int> seen;  // touched only by the queue's thread
  std::atomic<int> running{0};
  bool overlapped = false;
  {
    SerialQueue q("test.serial");
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
      posters.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i) {
          q.post([&, t, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            // The value holds poster and position: 2037 is task 37 of poster 2, taken apart below
            // with / 1000 and % 1000.
            seen.push_back(t * 1000 + i);
            running.fetch_sub(1);
          });
        }
      });
    }
    // All 400 posts must be in before the queue's destructor starts.
    for (auto& p : posters) p.join();
  }  // destruction runs what is due
  ASSERT_EQ(seen.size(), 400u);
  EXPECT_FALSE(overlapped);
  // Starts at -1 so that each poster's first task, number 0, passes the strict comparison.
  std::vector<int> last(4, -1);
  for (int v : seen) {  // each poster's tasks keep their order
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
}

TEST(SerialQueue, DelayedWorkRunsLaterAndCancelledWorkNever) {
  SerialQueue q("test.delayed");
  std::promise<std::vector<int>> done;
  std::vector<int> order;
  // Due before the task that hands over the order, so a cancel that did nothing would give 1, 99,
  // 2.
  auto cancelled = q.postAfter(seconds(0.02), [&] { order.push_back(99); });
  q.postAfter(seconds(0.05), [&] {
    order.push_back(2);
    done.set_value(order);
  });
  q.post([&] { order.push_back(1); });
  cancelled->cancel();
  EXPECT_EQ(done.get_future().get(), (std::vector<int>{1, 2}));
}

TEST(SerialQueue, MayBeDestroyedAsSoonAsWorkPostedFromAnotherQueueHasRun) {
  SerialQueue poster("test.poster");
  for (int i = 0; i < 200; ++i) {
    auto target = std::make_unique<SerialQueue>("test.target");
    std::promise<void> ran;
    poster.post([&] { target->post([&] { ran.set_value(); }); });
    // The tasks hold references to this round's locals, so the round must not end before the inner
    // one has run.
    ran.get_future().wait();
    target.reset();  // the poster may still be returning from post()
  }
}

TEST(SerialQueue, IsCurrentOnlyOnItsOwnThread) {
  SerialQueue a("test.a"), b("test.b");
  std::promise<std::pair<bool, bool>> seen;
  a.post([&] { seen.set_value({a.isCurrent(), b.isCurrent()}); });
  EXPECT_EQ(seen.get_future().get(), std::make_pair(true, false));
  EXPECT_FALSE(a.isCurrent());
}

TEST(EventLoop, PumpRunsTimersPostedFromOtherThreadsAndRunEndsOnQuit) {
  EventLoop loop;
  std::atomic<int> ticks{0};
  auto timer = loop.repeat(seconds(0.005), seconds(0.005), [&] { ++ticks; });
  std::thread poster([&] { loop.post([&] { EXPECT_TRUE(loop.isCurrent()); }); });
  // Joined first, so the posted check is already in the list when pump() starts.
  poster.join();
  loop.pump(seconds(0.05));
  // About ten ticks fit into 50 ms at 5 ms each; asking for two leaves room for a slow machine.
  EXPECT_GE(ticks.load(), 2);
  timer->cancel();

  // Declared after the loop and so destroyed before it: a worker still returning from loop.post()
  // is joined while the loop exists.
  ConcurrentQueue workers("test.workers", 2);
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    workers.post([&] {
      // Only the increment that reaches 8 posts the quit, which then runs inside run() on the
      // loop's thread.
      if (++done == 8) loop.post([&] { loop.quit(); });
    });
  }
  loop.run();
  EXPECT_EQ(done.load(), 8);
}

}  // namespace
}  // namespace platform
