/*
 * Tests how resolve merges request options over defaults. Tables of cases cover the temperature
 * check and the guidance coefficient; plain tests cover the other fields. Each test builds its
 * structs by hand and inspects the returned Defaults or error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vask/src/synth/api.h"

namespace vask::synth {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The check applies to the merged temperature, so a bad default is refused as well: with no option
// and a default of -2.25, the error shows -2.25. The -1e-10 row pins the decimal form without an
// exponent.
TEST(Resolve, RefusesNegativeAndNaNTemperaturesBeforeAnythingElse) {
  struct Case {
    std::optional<float> option;
    float fallback;
    const char* shown;  // nullptr: accepted
  } cases[] = {
      {-0.5f, 0.3f, "-0.5"},   {kNaN, 0.3f, "NaN"},       {-1.0f, 0.3f, "-1"},
      {-kInf, 0.3f, "-inf"},   {-1e-10f, 0.3f, "-0.0000000001"},
      {std::nullopt, -2.25f, "-2.25"},
      {std::nullopt, 0.3f, nullptr}, {0.0f, 0.3f, nullptr}, {-0.0f, 0.3f, nullptr},
      {kInf, 0.3f, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown ? c.shown : "accepted");
    Defaults d;
    d.temperature = c.fallback;
    d.voice = "Arvelle";
    SpeechOptions o;
    o.temperature = c.option;
    o.voice = "";  // would be taken if the check came later
    auto r = resolve(d, o);
    if (c.shown) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), Error::Kind::kInvalidInput);
      EXPECT_EQ(r.error().to_string(), std::string("temperature must be >= 0, got ") + c.shown);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      const float want = c.option.value_or(c.fallback);
      // -0.0f equals 0.0f, so only the sign bit shows that a negative zero comes through
      // unchanged.
      EXPECT_EQ(std::signbit(r->temperature), std::signbit(want));
      EXPECT_EQ(r->temperature, want);
    }
  }
}

// 1.0000001f rounds to the next float above 1, so its row fails if the comparison ever gains a
// tolerance.
TEST(Resolve, GuidanceIsOnUnlessTheChosenCoefficientIsExactlyOne) {
  struct Case {
    std::optional<float> option, fallback;
    std::optional<float> want;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, 1.0f, std::nullopt},  // a default of 1.0 becomes absent
      {std::nullopt, 1.5f, 1.5f},
      {1.0f, 3.0f, std::nullopt},          // the option wins
      {2.0f, std::nullopt, 2.0f},
      {1.0000001f, std::nullopt, 1.0000001f},
  };
  for (const Case& c : cases) {
    Defaults d;
    d.cfg_coef = c.fallback;
    SpeechOptions o;
    o.cfg_coef = c.option;
    const Defaults r = resolve(d, o).value();
    EXPECT_EQ(r.cfg_coef, c.want);
  }
  // NaN has no row in the table because it is unequal to itself, so comparing the optionals there
  // would fail even on a correct result.
  SpeechOptions nan;
  nan.cfg_coef = kNaN;
  const Defaults r = resolve(Defaults(), nan).value();
  ASSERT_TRUE(r.cfg_coef.has_value());
  EXPECT_TRUE(std::isnan(*r.cfg_coef));
}

TEST(Resolve, EachPresentOptionWinsAndAbsentOnesKeepTheDefaults) {
  Defaults d;
  d.modules = {comp::GainConfig{-3.0f}, comp::LimiterConfig{1.0f, -1.0f, 50.0f}};
  d.voice = "Arvelle";
  d.seed = 7;
  d.max_tokens = 80;
  d.temperature = 0.5f;

  const Defaults same = resolve(d, SpeechOptions()).value();
  EXPECT_EQ(same.voice, d.voice);
  EXPECT_EQ(same.seed, 7u);
  EXPECT_EQ(same.max_tokens, 80u);
  EXPECT_EQ(same.temperature, 0.5f);
  ASSERT_EQ(same.modules.size(), 2u);
  EXPECT_EQ(std::get<comp::GainConfig>(same.modules[0]).gain_db, -3.0f);
  EXPECT_FALSE(same.cfg_coef.has_value());

  // These values are empty or zero, so a merge that tested the value instead of its presence would
  // wrongly fall back to d.
  SpeechOptions o;
  o.voice = "";  // the empty name is a name, not "no voice"
  o.seed = 0;
  o.max_tokens = 0;
  o.modules = std::vector<comp::ModuleConfig>{};  // given empty: no post-processing
  o.temperature = 0.0f;
  const Defaults all = resolve(d, o).value();
  EXPECT_EQ(all.voice, std::optional<std::string>(""));
  EXPECT_EQ(all.seed, 0u);
  EXPECT_EQ(all.max_tokens, 0u);
  EXPECT_TRUE(all.modules.empty());
  EXPECT_EQ(all.temperature, 0.0f);
}

// Only the voice is set on either side, so the other expectations pin the values built into
// Defaults; changing one of those breaks this test.
TEST(Resolve, AHostRequestSetsOnlyTheVoice) {
  Defaults builder;  // the engine builder's defaults
  builder.voice = "Arvelle";
  SpeechOptions host;
  host.voice = "Tovin";
  const Defaults r = resolve(builder, host).value();
  EXPECT_EQ(r.voice, std::optional<std::string>("Tovin"));
  EXPECT_EQ(r.seed, 4242424242424242u);
  EXPECT_EQ(r.max_tokens, 50u);
  EXPECT_EQ(r.temperature, 0.3f);
  EXPECT_TRUE(r.modules.empty());
  EXPECT_FALSE(r.cfg_coef.has_value());
}

}  // namespace
}  // namespace vask::synth
