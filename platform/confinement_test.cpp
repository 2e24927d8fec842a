/*
 * Tests that confinement checks pass where they should and abort elsewhere, with virtual time
 * running the queue.
 */
#include "platform/confinement.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/testing/virtual_time.h"

namespace platform {
namespace {

TEST(Confinement, PassesOnItsQueueAndThread) {
  VirtualTime time;
  const auto queue = time.newQueue();
  bool ran = false;
  queue->post([&] {
    checkOnQueue(*queue);
    ran = true;
  });
  time.runUntilIdle();
  EXPECT_TRUE(ran);
  const ThreadChecker checker;
  checker.check();
}

#ifndef NDEBUG
TEST(ConfinementDeathTest, AbortsOffItsQueueOrThreadInDebugBuilds) {
  // The threadsafe style runs the test binary afresh for a death test, since a bare fork is
  // unreliable once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  VirtualTime time;
  const auto queue = time.newQueue();
  // The test's own thread is not running the queue's work here.
  EXPECT_DEATH(checkOnQueue(*queue), "runs off its queue");
  const ThreadChecker checker;
  EXPECT_DEATH(std::thread([&] { checker.check(); }).join(), "runs off the thread that made it");
}
#endif

}  // namespace
}  // namespace platform
