// Several synthesis calls on one synthesizer at once.
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/make_model/model_maker.h"
#include "vask/src/synth/synthesizer.h"
#include "vask/src/synth/synthesizer_test_util.h"

namespace vask::synth {
namespace {

using testutil::LoadedModel;

const LoadedModel& tiny() {
  static const std::unique_ptr<LoadedModel> m = LoadedModel::create();
  return *m;
}

const std::string kTexts[] = {"Hello there, how are you?", "Good morning. It is raining."};

SpeechOptions voice(const char* name) {
  SpeechOptions o;
  o.voice = name;
  return o;
}

// Runs say_with of kTexts[i] with `options` on thread i, all released at once.
std::vector<std::vector<float>> together(const SynthApi& s, const SpeechOptions& options) {
  std::vector<std::vector<float>> out(std::size(kTexts));
  std::latch go(static_cast<ptrdiff_t>(std::size(kTexts)));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(kTexts); ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      auto r = s.say_with(kTexts[i], options);
      EXPECT_TRUE(r.ok()) << r.error().to_string();
      if (r.ok()) out[i] = r->to_vector();
    });
  }
  for (std::thread& t : threads) t.join();
  return out;
}

std::vector<std::vector<float>> one_after_another(const SynthApi& s, const SpeechOptions& options) {
  std::vector<std::vector<float>> out;
  for (const std::string& text : kTexts) out.push_back(s.say_with(text, options).value().to_vector());
  return out;
}

TEST(SynthConcurrency, GenerationsFromOneCachedVoiceDoNotShareHistory) {
  // Runs repeat exactly, so any crosstalk between the two generations'
  // key/value history shows.
  for (bool single_thread : {false, true}) {
    SCOPED_TRACE(single_thread ? "one worker per generation" : "two workers per generation");
    auto workers = [&](SynthParts& p) { p.single_thread = single_thread; };
    auto s = tiny().synth(workers);
    const auto sequential = one_after_another(*s, voice("Arvelle"));  // primes and caches
    ASSERT_NE(sequential[0], sequential[1]);
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(together(*s, voice("Arvelle")), sequential);
    }

    // Both miss the cache, both prime; one entry stays.
    auto cold = tiny().synth(workers);
    EXPECT_EQ(together(*cold, voice("Arvelle")), sequential);
    EXPECT_EQ(cold->TEST_cached_keys(),
              (std::vector<std::pair<std::string, bool>>{{"Arvelle", false}}));
  }
}

}  // namespace
}  // namespace vask::synth
