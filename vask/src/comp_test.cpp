#include "vask/src/comp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace vask::comp {
namespace {

std::vector<float> noise(size_t n, float amp, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-amp, amp);
  std::vector<float> v(n);
  for (float& x : v) x = d(gen);
  return v;
}

Chain chain_of(std::vector<ModuleConfig> settings, uint32_t sr = 24000) {
  auto c = Chain::from_modules(settings, sr);
  EXPECT_TRUE(c.ok()) << c.error().to_string();
  return c.ok() ? std::move(c).value() : Chain();
}

TEST(Chain, EmptyChainLeavesSamplesAlone) {
  Chain chain = chain_of({});
  EXPECT_TRUE(chain.empty());
  EXPECT_EQ(chain.latency(), 0u);
  std::vector<float> x = noise(100, 2.0f, 1), y = x;
  chain.process(y);
  EXPECT_EQ(x, y);
}

TEST(Chain, LookaheadLengthsRoundHalfAwayAndSum) {
  struct Case {
    float ms;
    size_t samples;
  };
  const Case cases[] = {{5.0f, 120}, {0.0625f, 2}, {0.02f, 0}, {-3.0f, 0}, {0.0f, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(chain_of({CompressorConfig{.lookahead_ms = c.ms}}).latency(), c.samples) << c.ms;
    EXPECT_EQ(chain_of({LimiterConfig{.lookahead_ms = c.ms}}).latency(), c.samples) << c.ms;
  }
  Chain chain = chain_of({CompressorConfig{.lookahead_ms = 5.0f}, GainConfig{.gain_db = 3.0f},
                          LimiterConfig{.lookahead_ms = 0.0625f}});
  EXPECT_EQ(chain.latency(), 122u);
  EXPECT_EQ(chain.sample_rate(), 24000u);
}

TEST(Chain, NeutralCompressorOnlyDelays) {
  // Ratio 1 (and a ratio below 1, which acts as 1), or a threshold above
  // every level: the output is the input, `latency` samples late.
  const std::vector<CompressorConfig> neutral = {
      {.threshold_db = -40, .ratio = 1, .attack_ms = 1, .release_ms = 10, .lookahead_ms = 1},
      {.threshold_db = -40, .ratio = 0.5f, .lookahead_ms = 1, .rms = true},
      {.threshold_db = 20, .ratio = 8, .attack_ms = 1, .release_ms = 10, .lookahead_ms = 1},
  };
  for (const CompressorConfig& cfg : neutral) {
    Chain chain = chain_of({cfg});
    ASSERT_EQ(chain.latency(), 24u);
    std::vector<float> x = noise(200, 1.0f, 2), y = x;
    chain.process(y);
    for (size_t i = 0; i < y.size(); ++i)
      EXPECT_EQ(y[i], i < 24 ? 0.0f : x[i - 24]) << i;
  }
}

TEST(Chain, CompressorReducesOnlyAboveThreshold) {
  // Instant detector, peak mode: full scale at -20 dB threshold and ratio 4
  // gets 10^(20 * -0.75 / 20); a level below the threshold passes untouched.
  Chain chain = chain_of({CompressorConfig{.threshold_db = -20, .ratio = 4}});
  std::vector<float> x = {1.0f, 0.05f, -1.0f, -0.05f};
  chain.process(x);
  EXPECT_NEAR(x[0], std::pow(10.0f, -0.75f), 1e-6);
  EXPECT_EQ(x[1], 0.05f);
  EXPECT_NEAR(x[2], -std::pow(10.0f, -0.75f), 1e-6);
  EXPECT_EQ(x[3], -0.05f);

  // RMS mode follows the squared signal: 0.5 -> env 0.25 -> -6.02 dB.
  Chain rms = chain_of({CompressorConfig{.threshold_db = -12, .ratio = 2, .rms = true}});
  std::vector<float> y = {0.5f};
  rms.process(y);
  const float level = 20.0f * std::log10(0.5f);
  EXPECT_NEAR(y[0], 0.5f * std::pow(10.0f, (level + 12.0f) * -0.5f * 0.05f), 1e-6);
}

TEST(Chain, TimeConstantsSmoothTheGain) {
  // A limiter without look-ahead drops to the ceiling at once, then releases
  // toward 1 with the coefficient exp(-1 / 240) of 10 ms at 24 kHz.
  Chain chain = chain_of({LimiterConfig{.ceiling_db = -6, .release_ms = 10}});
  std::vector<float> x = {1.0f, 0.1f, 0.1f};
  chain.process(x);
  const float ceiling = std::pow(10.0f, -0.3f);
  const float c = std::exp(-1.0f / 240.0f);
  EXPECT_NEAR(c, 0.99584f, 1e-5);
  EXPECT_FLOAT_EQ(x[0], ceiling);
  const float g1 = (ceiling - 1.0f) * c + 1.0f;
  EXPECT_FLOAT_EQ(x[1], 0.1f * g1);
  EXPECT_FLOAT_EQ(x[2], 0.1f * ((g1 - 1.0f) * c + 1.0f));

  // 0 ms: the gain follows its target at once.
  Chain instant = chain_of({LimiterConfig{.ceiling_db = -6, .release_ms = 0}});
  std::vector<float> y = {1.0f, 0.1f};
  instant.process(y);
  EXPECT_FLOAT_EQ(y[1], 0.1f);
}

TEST(Chain, LimiterCeilingAndLookahead) {
  // Both signs of ceiling_db give the same ceiling, about 0.50119.
  for (float db : {6.0f, -6.0f}) {
    Chain chain = chain_of({LimiterConfig{.ceiling_db = db, .release_ms = 50}});
    std::vector<float> x = noise(2000, 4.0f, 3);
    chain.process(x);
    float peak = 0;
    for (float v : x) peak = std::max(peak, std::fabs(v));
    EXPECT_LE(peak, 0.50119f * (1 + 1e-6f)) << db;
    EXPECT_GT(peak, 0.45f) << db;
  }
  // With a look-ahead of 4 samples the gain falls while the loud sample is
  // still in the delay line: the four samples before it leave already reduced.
  Chain la = chain_of({LimiterConfig{.lookahead_ms = 4, .ceiling_db = -6, .release_ms = 100}}, 1000);
  ASSERT_EQ(la.latency(), 4u);
  std::vector<float> x = {0.1f, 0.1f, 0.1f, 0.1f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  la.process(x);
  const float ceiling = std::pow(10.0f, -0.3f);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(x[i], 0.0f);
  for (int i = 4; i < 8; ++i) EXPECT_FLOAT_EQ(x[i], 0.1f * ceiling) << i;
  // The loud sample leaves once it is out of the window: the gain releases.
  EXPECT_FLOAT_EQ(x[8], (ceiling - 1.0f) * std::exp(-1.0f / 100.0f) + 1.0f);
}

TEST(Chain, GainAndModuleOrder) {
  Chain unity = chain_of({GainConfig{.gain_db = 0}});
  std::vector<float> x = noise(50, 1.0f, 4), y = x;
  unity.process(y);
  EXPECT_EQ(x, y);

  Chain six = chain_of({GainConfig{.gain_db = 6}});
  std::vector<float> one = {1.0f};
  six.process(one);
  EXPECT_NEAR(one[0], 1.99526f, 1e-5);

  // A gain after the limiter can exceed the limiter's ceiling.
  Chain ordered = chain_of({LimiterConfig{.ceiling_db = -6, .release_ms = 50}, GainConfig{.gain_db = 6}});
  std::vector<float> loud = {2.0f};
  ordered.process(loud);
  EXPECT_NEAR(loud[0], 0.50119f * 1.99526f, 1e-5);
}

TEST(Chain, ProcessingInPiecesEqualsOneCall) {
  const std::vector<ModuleConfig> settings = {
      CompressorConfig{.threshold_db = -12, .ratio = 3, .attack_ms = 2, .release_ms = 40,
                       .lookahead_ms = 1.5f, .rms = true},
      LimiterConfig{.lookahead_ms = 0.5f, .ceiling_db = -3, .release_ms = 20},
      GainConfig{.gain_db = -2}};
  Chain whole = chain_of(settings), pieces = chain_of(settings);
  std::vector<float> x = noise(5000, 1.5f, 5), a = x, b = x;
  whole.process(a);
  std::mt19937 gen(6);
  for (size_t at = 0; at < b.size();) {
    const size_t len = std::min<size_t>(gen() % 300, b.size() - at);  // zero-length pieces too
    pieces.process(std::span<float>(b).subspan(at, len));
    at += len;
  }
  EXPECT_EQ(a, b);
}

TEST(Chain, RefusesSettingsThatAreNotFiniteOrTooLong) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<ModuleConfig> bad[] = {
      {CompressorConfig{.release_ms = nan}},
      {CompressorConfig{.threshold_db = -inf}},
      {CompressorConfig{.ratio = inf}},
      {CompressorConfig{.lookahead_ms = nan}},
      {LimiterConfig{.ceiling_db = nan}},
      {LimiterConfig{.release_ms = inf}},
      {GainConfig{.gain_db = nan}},
      {GainConfig{}, LimiterConfig{.lookahead_ms = 1e9f}},
      {CompressorConfig{.lookahead_ms = 3e38f}},
  };
  for (const auto& settings : bad) {
    auto c = Chain::from_modules(settings, 24000);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind(), Error::Kind::kInvalidInput) << c.error().to_string();
  }
  auto c = Chain::from_modules(bad[0], 24000);
  EXPECT_EQ(c.error().to_string(), "compressor release_ms must be a finite number, got nan");
}

}  // namespace
}  // namespace vask::comp
