/*
 * Tests that guarded work runs while its owner lives and is skipped once the owner is destroyed.
 */
#include "platform/lifetime.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/testing/virtual_time.h"

namespace platform {
namespace {

TEST(Lifetime, WorkRunsOnlyWhileItsOwnerIsThere) {
  VirtualTime time;
  int runs = 0;
  Lifetime::Watch watch = [&] {
    auto owner = std::make_unique<Lifetime>();
    time.mainLoop().post(owner->guard([&] { ++runs; }));
    time.runUntilIdle();
    EXPECT_EQ(runs, 1);
    // Left queued on purpose: the owner dies when this lambda returns, before the loop runs again.
    time.mainLoop().post(owner->guard([&] { ++runs; }));
    Lifetime::Watch w = owner->watch();
    EXPECT_TRUE(w);
    return w;
  }();
  time.runUntilIdle();  // the owner went before its work ran
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(watch);
}

}  // namespace
}  // namespace platform
