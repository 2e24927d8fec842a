#include "Extension/provider/render_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
  size_t delivered;  // of the request
};

Call render(RenderState& state, size_t frames) {
  Call c{std::vector<float>(frames, -1.0f), false, 0};
  const RenderState::Rendered r = state.renderNext(c.samples);
  c.finished = r.finished;
  c.delivered = r.samples;
  return c;
}

TEST(RenderStateTest, NoRequestGivesSilenceAndCompletion) {
  RenderState state(kForever);
  const Call c = render(state, 512);
  EXPECT_EQ(c.samples, std::vector<float>(512, 0.0f));
  EXPECT_TRUE(c.finished);
  EXPECT_EQ(c.delivered, 0u);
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
  EXPECT_EQ(a.delivered, 4096u);
  EXPECT_EQ(c.delivered, 10000u - 8192u);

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

// A request's samples in stretches: every render call but the last is
// filled from them, across the joins, and the flag comes only after the
// last stretch.
TEST(RenderStateTest, StretchesPlayOnWithoutGaps) {
  RenderState state(kForever);
  const uint64_t g = state.beginNewRequest();
  const std::vector<float> all = ramp(10);
  EXPECT_TRUE(state.publishAudio({all.begin(), all.begin() + 3}, g, false));
  EXPECT_TRUE(state.publishAudio({all.begin() + 3, all.begin() + 7}, g, false));

  Call first;
  std::thread renderThread([&] { first = render(state, 8); });  // waits for 8
  while (state.waitingRenderCalls() == 0) std::this_thread::yield();
  EXPECT_TRUE(state.publishAudio({all.begin() + 7, all.end()}, g, true));
  renderThread.join();
  EXPECT_EQ(first.samples, std::vector<float>(all.begin(), all.begin() + 8));
  EXPECT_FALSE(first.finished);
  const Call rest = render(state, 8);
  EXPECT_EQ(rest.samples, (std::vector<float>{9, 10, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(rest.delivered, 2u);
  EXPECT_TRUE(rest.finished);

  // A render call that runs out of time takes what there is.
  RenderState slow(kNoWait);
  const uint64_t h = slow.beginNewRequest();
  slow.publishAudio(ramp(3), h, false);
  const Call partial = render(slow, 4);
  EXPECT_EQ(partial.samples, (std::vector<float>{1, 2, 3, 0}));
  EXPECT_EQ(partial.delivered, 3u);
  EXPECT_FALSE(partial.finished);
}

// Synthesis runs at most the longest lead ahead of rendering: a publish
// waits until the render thread has taken enough, or the request ends.
TEST(RenderStateTest, PublishWaitsWhileTheLeadIsFull) {
  struct Case {
    const char* name;
    bool cancel;  // else render
  };
  for (const Case c : {Case{"render", false}, Case{"cancel", true}}) {
    RenderState state(kForever, 4);
    const uint64_t g = state.beginNewRequest();
    EXPECT_TRUE(state.publishAudio(ramp(5), g, false));  // 5 > 4 left: the next waits
    std::atomic<bool> published{false};
    bool current = false;
    std::thread synthesis([&] {
      current = state.publishAudio(ramp(2), g, true);
      published = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(published) << c.name;
    EXPECT_EQ(state.pendingSamples(), 5u) << c.name;
    if (c.cancel) {
      state.cancel();
    } else {
      EXPECT_EQ(render(state, 1).delivered, 1u) << c.name;  // 4 left
    }
    synthesis.join();
    EXPECT_EQ(current, !c.cancel) << c.name;
    EXPECT_EQ(state.pendingSamples(), c.cancel ? 0u : 6u) << c.name;
  }
}

// A render call that asks for more than the lead does not stall the
// synthesis that would fill it.
TEST(RenderStateTest, ABigRenderCallLetsSynthesisRunAhead) {
  RenderState state(platform::seconds(5), 4);
  const uint64_t g = state.beginNewRequest();
  EXPECT_TRUE(state.publishAudio(ramp(6), g, false));
  std::thread synthesis([&] { EXPECT_TRUE(state.publishAudio(ramp(6), g, true)); });
  const Call big = render(state, 12);
  synthesis.join();
  EXPECT_EQ(big.delivered, 12u);
  EXPECT_TRUE(big.finished);
}

}  // namespace
}  // namespace quorrel
