#include "platform/testing/wait_for.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace platform::testing {
namespace {

using namespace std::chrono_literals;

// A question that looked before the deadline and was held up past it (as on
// a busy machine) is not the last: what came meanwhile is seen.
TEST(WaitFor, AsksOnceMoreAtTheDeadline) {
  int asked = 0;
  bool came = false;
  const auto question = [&] {
    ++asked;
    const bool seen = came;
    if (asked == 1) {
      std::this_thread::sleep_for(300ms);  // held up after it looked...
      came = true;                          // ...while the answer came
    }
    return seen;
  };
  EXPECT_TRUE(waitFor(question, 0.1));
  EXPECT_EQ(asked, 2);

  // A "no" at the deadline is a "no": it asked on until then, every
  // interval.
  int no = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitFor([&] { return ++no < 0; }, 0.2, 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_GE(no, 2);
  EXPECT_LE(no, 6);
}

}  // namespace
}  // namespace platform::testing
