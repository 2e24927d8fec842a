/*
 * Checks order across queues, cancelling, repeats, nested scheduling and pumping, quitting and the
 * wall clock. Each test moves its own VirtualTime by hand, so the results do not depend on the
 * speed of the machine.
 */
#include "platform/testing/virtual_time.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

TEST(VirtualTime, RunsWorkAtItsDueTimeInOrderAcrossQueues) {
  VirtualTime time;
  auto a = time.newQueue();
  auto b = time.newQueue();
  const MonoTime start = time.now();
  std::vector<std::string> ran;
  auto at = [&](std::string name) {
    return [&ran, &time, start, name] {
      // The count is in nanoseconds, so 3,000,000,000 becomes 3000 ms.
      ran.push_back(name + "@" + std::to_string((time.now() - start).count() / 1'000'000) + "ms");
    };
  };
  a->postAfter(seconds(3.0), at("a3"));
  b->postAfter(seconds(1.0), at("b1"));
  a->post(at("a0"));
  b->post(at("b0"));
  time.mainLoop().postAfter(seconds(1.0), at("main1"));

  time.advance(seconds(0.5));
  EXPECT_EQ(ran, (std::vector<std::string>{"a0@0ms", "b0@0ms"}));
  // Now at 2.9 s: both items due at 1 s have run, b1 first because it was posted first, and a3
  // still waits.
  time.advance(seconds(2.4));
  EXPECT_EQ(ran, (std::vector<std::string>{"a0@0ms", "b0@0ms", "b1@1000ms", "main1@1000ms"}));
  time.advance(seconds(0.1));
  EXPECT_EQ(ran.back(), "a3@3000ms");
  EXPECT_EQ(time.pending(), 0u);
}

TEST(VirtualTime, CancelledWorkNeverRunsAndTimersRepeatUntilCancelled) {
  VirtualTime time;
  auto q = time.newQueue();
  int once = 0, ticks = 0;
  auto item = q->postAfter(seconds(3.0), [&] { ++once; });
  auto timer = q->repeat(seconds(0.35), seconds(0.35), [&] { ++ticks; });
  item->cancel();
  time.advance(seconds(3.5));
  EXPECT_EQ(once, 0);
  // Ticks fall at 0.35, 0.70 and so on up to 3.50 s; the tenth is due exactly when the advance
  // ends, which still counts.
  EXPECT_EQ(ticks, 10);
  timer->cancel();
  time.advance(seconds(5));
  EXPECT_EQ(ticks, 10);
  EXPECT_EQ(time.pending(), 0u);
}

TEST(VirtualTime, WorkScheduledByWorkRunsWithinTheSameAdvance) {
  VirtualTime time;
  auto q = time.newQueue();
  std::vector<int> ran;
  q->post([&] {
    ran.push_back(1);
    q->postAfter(seconds(1), [&] {
      ran.push_back(2);
      // Due at 1 s, the very end of the advance, so it still runs within it.
      q->post([&] { ran.push_back(3); });
    });
  });
  time.advance(seconds(1));
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(VirtualTime, PumpingTheMainLoopRunsTimersInsideWork) {
  VirtualTime time;
  MainLoop& main = time.mainLoop();
  int ticks = 0;
  bool insideWork = false;
  auto timer = main.repeat(seconds(0.35), seconds(0.35), [&] { ++ticks; });
  main.post([&] {
    insideWork = main.isCurrent();
    for (int i = 0; i < 20; ++i) main.pump(seconds(0.05));  // a blocking wait of 1 s
  });
  time.runUntilIdle();
  EXPECT_TRUE(insideWork);
  // The pumps cover 20 x 0.05 = 1 s, which takes in the ticks at 0.35 and 0.70 s but not the one
  // at 1.05 s.
  EXPECT_EQ(ticks, 2);
  EXPECT_FALSE(main.isCurrent());
  timer->cancel();
}

TEST(VirtualTime, MainLoopRunsUntilQuit) {
  VirtualTime time;
  MainLoop& main = time.mainLoop();
  int ran = 0;
  main.postAfter(seconds(2), [&] { ++ran; main.quit(); });
  main.postAfter(seconds(4), [&] { ++ran; });
  main.run();
  EXPECT_EQ(ran, 1);
  // The loop sees the quit once the task at 2 s returns, so the one at 4 s stays scheduled.
  EXPECT_EQ(time.pending(), 1u);
}

TEST(VirtualTime, WallClockMovesWithMonotonicTime) {
  VirtualTime time;
  const WallTime w0 = time.wallNow();
  time.advance(seconds(8));
  EXPECT_EQ(time.wallNow() - w0, std::chrono::seconds(8));
}

}  // namespace
}  // namespace platform
