// The one polling wait of the tests that watch other processes: it asks a
// question every `interval` until the answer is yes or time is up.
//
//   ASSERT_TRUE(platform::testing::waitFor([&] { return std::filesystem::exists(done); }, 30));
//
// The last question is asked at the deadline or after it: a wait held up on a
// busy machine (an interval overslept, a question that took long to answer)
// still sees what came meanwhile, and a "no" always means that nothing came
// within `seconds`.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace platform::testing {

// Asks `condition` until it holds or `seconds` pass, every `interval`, and
// once more at the deadline; whether it held.
inline bool waitFor(const std::function<bool()>& condition, double seconds,
                    std::chrono::milliseconds interval = std::chrono::milliseconds(20)) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (;;) {
    // Taken before asking: an answer that began before the deadline is
    // never the last.
    const bool late = Clock::now() >= deadline;
    if (condition()) return true;
    if (late) return false;
    const Clock::duration left = deadline - Clock::now();
    if (left > Clock::duration::zero()) {
      std::this_thread::sleep_for(std::min<Clock::duration>(interval, left));
    }
  }
}

}  // namespace platform::testing
