/*
 * Checks loudness normalization on synthetic 24 kHz mono signals. The sine generator supplies
 * input with a known level and offset, and the meter helper measures it through libebur128, so the
 * expected gain comes from the signal rather than from the function under test. The cases cover
 * scaled audio, audio that only loses its mean, and empty input or a refused rate.
 */
#include "vask/src/utils.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace vask::utils {
namespace {

constexpr uint32_t kRate = 24000;

// A 1 kHz sine of `amplitude` over `seconds`, plus `offset`.
std::vector<float> sine(float amplitude, double seconds, float offset = 0.0f) {
  // At 24000 Hz one 1 kHz period is 24 samples, so 2.0 seconds gives 48000 samples, or 2000 whole
  // periods, and the mean is just `offset`.
  std::vector<float> v(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < v.size(); ++i) {
    v[i] = offset + amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 *
                                                            static_cast<double>(i) / kRate));
  }
  return v;
}

double loudness(const std::vector<float>& v) {
  ebur128_state* st = ebur128_init(1, kRate, EBUR128_MODE_I);
  EXPECT_NE(st, nullptr);
  ebur128_add_frames_float(st, v.data(), v.size());
  double l = 0;
  ebur128_loudness_global(st, &l);
  ebur128_destroy(&st);
  return l;
}

double mean(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += x;
  return s / static_cast<double>(v.size());
}

TEST(NormalizeLoudness, ScalesMeasurableAudioToTheTarget) {
  // Quiet and loud recordings, some with a DC offset: each ends at -18 LUFS
  // with the gain 10^((-18 - L) / 20) of its own mean-removed loudness L.
  for (float amplitude : {0.01f, 0.05f, 0.178f, 0.5f, 0.9f}) {
    for (float offset : {0.0f, 0.2f}) {
      SCOPED_TRACE(testing::Message() << "amplitude " << amplitude << " offset " << offset);
      std::vector<float> v = sine(amplitude, 2.0, offset);
      const std::vector<float> centred = sine(amplitude, 2.0);
      const double before = loudness(centred);
      ASSERT_TRUE(normalize_loudness(v, kRate).ok());
      EXPECT_NEAR(loudness(v), kTargetLufs, 0.05);
      EXPECT_NEAR(mean(v), 0.0, 1e-4);
      const double gain = std::pow(10.0, (kTargetLufs - before) / 20.0);
      // Index 1 lies on the rising slope, 6 is a quarter period and so the peak, and 9000 is 375
      // whole periods in, at a zero crossing where a leftover offset would show.
      for (size_t i : {size_t{1}, size_t{6}, size_t{9000}}) {
        EXPECT_NEAR(v[i], centred[i] * gain, 1e-4 * gain + 1e-5);
      }
    }
  }
}

TEST(NormalizeLoudness, LeavesWhatCannotBeMeasuredMeanRemovedButUnscaled) {
  struct Case {
    const char* what;
    std::vector<float> samples;
  } cases[] = {
      {"pure DC", std::vector<float>(4800, 0.5f)},
      {"RMS just below the floor", {}},
      {"shorter than one gating block", sine(0.5f, 0.3, 0.1f)},
  };
  // +-0.00199 around 0.3: RMS 0.00199 once the mean is gone.
  for (int i = 0; i < 4800; ++i) cases[1].samples.push_back(0.3f + (i % 2 ? 0.00199f : -0.00199f));
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> v = c.samples;
    // The comparison below is exact, so the mean must be summed in double and narrowed to float
    // before subtracting; another order could round differently.
    const auto m = static_cast<float>(mean(v));
    ASSERT_TRUE(normalize_loudness(v, kRate).ok());
    ASSERT_EQ(v.size(), c.samples.size());
    for (size_t i = 0; i < v.size(); ++i) {
      ASSERT_EQ(v[i], c.samples[i] - m) << i;
    }
  }
}

TEST(NormalizeLoudness, EmptyInputAndRefusedRates) {
  std::vector<float> empty;
  EXPECT_TRUE(normalize_loudness(empty, kRate).ok());
  // Empty input succeeds even at rate 0, so emptiness has to be handled before the meter can
  // refuse the rate.
  EXPECT_TRUE(normalize_loudness(empty, 0).ok());

  std::vector<float> v = sine(0.5f, 1.0, 0.25f);
  const auto status = normalize_loudness(v, 1);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().to_string(), "loudness meter: cannot measure 1 channel at 1 Hz");
  EXPECT_NEAR(mean(v), 0.0, 1e-4);  // the mean is gone all the same
  // Sample 6 is the peak, about 0.5, so any applied gain would show here.
  EXPECT_NEAR(v[6], sine(0.5f, 1.0)[6], 1e-6);
}

}  // namespace
}  // namespace vask::utils
