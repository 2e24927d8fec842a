#include "Extension/provider/render_state.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

namespace quorrel {
namespace {

constexpr platform::Duration kNoWait = platform::seconds(0);
constexpr platform::Duration kForever = platform::seconds(3600);

std::vector<float> ramp(size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 1.0f);
  return v;
}

struct Call {
  std::vector<float> samples;
  bool finished;
};

Call render(RenderState& state, size_t frames) {
  Call c{std::vector<float>(frames, -1.0f), false};
  c.finished = state.renderNext(c.samples);
  return c;
}

TEST(RenderStateTest, NoRequestGivesSilenceAndCompletion) {
  RenderState state(kForever);
  const Call c = render(state, 512);
  EXPECT_EQ(c.samples, std::vector<float>(512, 0.0f));
  EXPECT_TRUE(c.finished);
  EXPECT_EQ(state.generation(), 0u);
}

TEST(RenderStateTest, DeliversInCallsAndCompletesWithTheLastSample) {
  RenderState state(kForever);
  const std::vector<float> pcm = ramp(10000);
  state.publishAudio(pcm, state.beginNewRequest());

  const Call a = render(state, 4096), b = render(state, 4096), c = render(state, 4096);
  EXPECT_EQ(a.samples, std::vector<float>(pcm.begin(), pcm.begin() + 4096));
  EXPECT_EQ(b.samples, std::vector<float>(pcm.begin() + 4096, pcm.begin() + 8192));
  std::vector<float> tail(pcm.begin() + 8192, pcm.end());
  tail.resize(4096, 0.0f);
  EXPECT_EQ(c.samples, tail);
  EXPECT_FALSE(a.finished);
  EXPECT_FALSE(b.finished);
  EXPECT_TRUE(c.finished);

  // Exactly used up: the flag comes with the last sample, not a call later.
  state.publishAudio(ramp(1024), state.beginNewRequest());
  EXPECT_FALSE(render(state, 512).finished);
  EXPECT_TRUE(render(state, 512).finished);
  EXPECT_TRUE(render(state, 512).finished);  // idle again
}

TEST(RenderStateTest, GenerationsDecideWhatIsPublished) {
  struct Case {
    const char* name;
    bool cancelBeforePublish;
    bool newerRequest;
    std::vector<float> delivered;
    bool finished;
    uint64_t generation;
  };
  const Case cases[] = {
      {"current request", false, false, {1, 2, 3, 0}, true, 1},
      {"cancelled", true, false, {0, 0, 0, 0}, true, 2},
      {"superseded, newer still in flight", false, true, {0, 0, 0, 0}, false, 2},
  };
  for (const Case& c : cases) {
    RenderState state(kNoWait);
    const uint64_t g = state.beginNewRequest();
    if (c.cancelBeforePublish) state.cancel();
    if (c.newerRequest) state.beginNewRequest();
    state.publishAudio(ramp(3), g);
    const Call call = render(state, 4);
    EXPECT_EQ(call.samples, c.delivered) << c.name;
    EXPECT_EQ(call.finished, c.finished) << c.name;
    EXPECT_EQ(state.generation(), c.generation) << c.name;
  }
}

TEST(RenderStateTest, InFlightPastTheDeadlineGivesSilenceWithoutCompletion) {
  RenderState state(kNoWait);
  const uint64_t g = state.beginNewRequest();
  const Call waiting = render(state, 8);
  EXPECT_EQ(waiting.samples, std::vector<float>(8, 0.0f));
  EXPECT_FALSE(waiting.finished);

  state.publishAudio({}, g);  // nothing to say ends the request
  EXPECT_TRUE(render(state, 8).finished);
}

// A render call waiting for audio is woken at once by a cancel or a publish.
TEST(RenderStateTest, WaitingCallWakesOnCancelAndPublish) {
  struct Case {
    const char* name;
    bool publish;
    std::vector<float> delivered;
  };
  const Case cases[] = {
      {"cancel", false, {0, 0, 0, 0}},
      {"publish", true, {1, 2, 3, 0}},
  };
  for (const Case& c : cases) {
    RenderState state(kForever);
    const uint64_t g = state.beginNewRequest();
    Call call;
    std::thread renderThread([&] { call = render(state, 4); });
    while (state.waitingRenderCalls() == 0) std::this_thread::yield();
    if (c.publish) {
      state.publishAudio(ramp(3), g);
    } else {
      state.cancel();
    }
    renderThread.join();
    EXPECT_EQ(call.samples, c.delivered) << c.name;
    EXPECT_TRUE(call.finished) << c.name;
  }
}

}  // namespace
}  // namespace quorrel
