// One loaded flow model stepped by several threads at once, each with its own
// states and sampler, as concurrent sessions do.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tensor/pool.h"
#include "vask/src/flow_lm.h"
#include "vask/src/flow_weights_test_util.h"
#include "vask/src/tts_model.h"

namespace vask {
namespace {

using tensor::Tensor;

// Guided frames from a state primed with a few text tokens.
std::vector<std::vector<float>> frames(const FlowLM& lm, uint64_t seed, tensor::Pool& pool) {
  // A failed step ends the run early and returns the frames made so far, perhaps none, so the
  // caller notices errors by the count being below 5.
  std::vector<std::vector<float>> out;
  auto state = lm.init_state(1, 16);
  // The prompt is fed to the other state only; this one stays unprimed and serves as the second
  // state of the guided step.
  auto null_state = lm.init_state(1, 16);
  auto rng = NormalRng::create(seed, 0.3f);
  if (!state.ok() || !null_state.ok() || !rng.ok()) return out;
  const std::vector<TokenId> ids = {1, 2, 3};
  auto prompt = lm.conditioner().embed_tokens(ids);
  if (!prompt.ok() || !lm.transformer().forward(*prompt, state->transformer_state, pool).ok())
    return out;
  // The text already sits in the transformer state, so each step gets a text tensor with zero
  // positions.
  const Tensor none = *Tensor::zeros({1, 0, 16});
  StepInput in = StepInput::start(1);
  for (int i = 0; i < 5; ++i) {
    auto f = lm.sample_next_latent_cfg(in, none, *state, 2.0f, 0.0f, *null_state, 4, *rng, pool);
    if (!f.ok()) return out;
    out.push_back(f->latent.to_vector());
    // Appended after the 4 latent values, so comparing frames also compares the end-of-speech
    // decision.
    out.back().push_back(f->end_of_speech ? 1.0f : 0.0f);
    in = StepInput::previous(f->latent);
  }
  return out;
}

TEST(FlowLMConcurrency, SessionsShareOneModel) {
  const TTSConfig config = testing::small_flow_config();
  testing::TestWeights w;
  testing::add_flow_lm(w, config);
  tensor::WeightPath root = w.open();
  auto lm = testing::load_flow_lm(root.pp("flow_lm"), config, {});
  ASSERT_TRUE(lm.ok()) << lm.error().to_string();

  tensor::Pool pool(4);
  constexpr int kThreads = 3;
  std::vector<std::vector<std::vector<float>>> want(kThreads), got(kThreads);
  // The reference is computed one session at a time, before any thread starts.
  for (int t = 0; t < kThreads; ++t) {
    want[t] = frames(*lm, 100 + t, pool);
    ASSERT_EQ(want[t].size(), 5u);
  }
  std::vector<std::thread> threads;
  // Each thread writes only its own element of a vector sized beforehand; t is captured by value
  // because the loop goes on changing it.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] { got[t] = frames(*lm, 100 + t, pool); });
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], want[t]) << t;
  // Guards against a trivial pass: if the seed had no effect, all sessions would agree.
  EXPECT_NE(want[0], want[1]);
}

}  // namespace
}  // namespace vask
