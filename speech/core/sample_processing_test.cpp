#include "speech/core/sample_processing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quorrel {
namespace {

TEST(NormalizeLoudness, QuietEmptyAndNotANumberComeBackUnchanged) {
  const std::vector<std::vector<float>> unchanged = {
      {},
      {0.0f, 0.0f, 0.0f},
      std::vector<float>(100, 0.000005f),  // RMS below 1e-5
      {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN()},
  };
  for (const auto& in : unchanged) {
    const auto out = normalizeLoudness(in);
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      EXPECT_TRUE(out[i] == in[i] || (std::isnan(out[i]) && std::isnan(in[i])));
    }
  }
}

TEST(NormalizeLoudness, GainIsBoundedByTargetPeakAndMaximum) {
  struct Case {
    const char* name;
    std::vector<float> in;
    float expectedGain;  // for samples below the knee after gain
  };
  // Active RMS 0.05, peak 0.5: min(3, 1.76, 5.5) = 1.76.
  std::vector<float> peaky(1000, 0.05f);
  peaky[0] = 0.5f;
  // Active RMS of 0.01 and a low peak: target gain 15 is held to 5.5.
  std::vector<float> quiet(1000, 0.01f);
  // Nothing above 0.003, RMS over all samples 0.002: gain 5.5.
  std::vector<float> inactive(1000, 0.002f);
  // Active RMS 0.3, peak 0.3: 0.15 / 0.3 = 0.5.
  std::vector<float> loud(1000, 0.3f);
  const Case cases[] = {
      {"peak bound", peaky, 0.88f / 0.5f},
      {"maximum gain", quiet, 5.5f},
      {"inactive samples", inactive, 5.5f},
      {"target rms", loud, 0.15f / 0.3f},
  };
  for (const Case& c : cases) {
    const auto out = normalizeLoudness(c.in);
    EXPECT_FLOAT_EQ(out[1], c.in[1] * c.expectedGain) << c.name;
  }
  // The peak lifted to 0.88 passes the soft limiter: 0.85 + 0.1 tanh(0.3).
  const auto out = normalizeLoudness(peaky);
  EXPECT_NEAR(out[0], 0.85f + 0.1f * std::tanh(0.3f), 1e-6);
  EXPECT_LT(out[0], 0.88f);
}

TEST(NormalizeLoudness, SoftLimiterKeepsTheSignAndStaysBelowTheCeiling) {
  // RMS 0.134 asks for a gain of 1.12; the peak holds it to 0.88 / 0.9.
  std::vector<float> in(202, 0.1f);
  in[10] = 0.9f;
  in[11] = -0.9f;
  const auto out = normalizeLoudness(in);
  EXPECT_GT(out[10], 0.85f);
  EXPECT_LE(out[10], 0.95f);
  EXPECT_EQ(out[11], -out[10]);
}

TEST(ResampleRate, DeadBandClampAndLengths) {
  const std::vector<float> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  struct Case {
    float rate;
    size_t length;
  };
  const Case cases[] = {
      {1.0f, 10},  {0.98f, 10},  {1.02f, 10},  {std::numeric_limits<float>::quiet_NaN(), 10},
      {1.031f, 9}, {1.75f, 5},   {3.0f, 5},    {0.5f, 15},  // 0.5 is held to 0.65
      {0.25f, 15}, {1.5f, 6},
  };
  for (const Case& c : cases) EXPECT_EQ(resampleRate(ten, c.rate).size(), c.length) << c.rate;
  EXPECT_EQ(resampleRate(ten, 1.02f), ten);
  EXPECT_EQ(resampleRate(ten, 3.0f), resampleRate(ten, 1.75f));
  EXPECT_EQ(resampleRate(ten, 0.25f), resampleRate(ten, 0.65f));
}

TEST(ResampleRate, InterpolatesLinearlyAndRepeatsTheLastSample) {
  const std::vector<float> in = {0.0f, 1.0f, 0.0f, -1.0f};
  const auto fast = resampleRate(in, 1.5f);  // positions 0, 1.5
  ASSERT_EQ(fast.size(), 2u);
  EXPECT_EQ(fast[0], 0.0f);
  EXPECT_FLOAT_EQ(fast[1], 0.5f);
  const auto slow = resampleRate(in, 0.65f);  // 6 samples; the last position is past the end
  ASSERT_EQ(slow.size(), 6u);
  EXPECT_FLOAT_EQ(slow[1], 0.65f);
  EXPECT_EQ(slow[5], -1.0f);
  EXPECT_EQ(resampleRate(std::vector<float>{0.25f}, 1.5f), std::vector<float>{0.25f});
}

TEST(RootMeanSquare, OfKnownSignals) {
  EXPECT_EQ(rootMeanSquare({}), 0.0f);
  EXPECT_FLOAT_EQ(rootMeanSquare(std::vector<float>{3.0f, -4.0f}), std::sqrt(12.5f));
}

}  // namespace
}  // namespace quorrel
