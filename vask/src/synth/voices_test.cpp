// Voice registration, voice catalogs, voice cloning and named conditions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "tools/make_model/model_maker.h"
#include "vask/src/flow_weights_test_util.h"
#include "vask/src/synth/synthesizer.h"
#include "vask/src/synth/synthesizer_test_util.h"

namespace vask::synth {
namespace {

using tensor::Shape;
using tensor::Tensor;
using testutil::embedding_values;
using testutil::LoadedModel;

using testutil::plain;
using testutil::sinks;

// Compared in full with to_string() below, so a changed wording in the synthesizer has to be
// changed here too.
constexpr std::string_view kBakedIn = "this checkpoint has baked-in voices and supports no other voice";

// An absent tensor and an empty one both come out as an empty vector. Comparisons through this
// helper cannot tell them apart, which is why tests about absence ask has_value() instead.
std::vector<float> values_of(const std::optional<Tensor>& t) {
  return t ? t->to_vector() : std::vector<float>{};
}

// All other settings keep their defaults, so two sessions opened through this helper differ by
// voice alone.
Defaults voice_settings(std::string name) {
  Defaults d;
  d.voice = std::move(name);
  return d;
}

// ------------------------------------------------------------ registration

TEST(SynthVoices, ACheckpointWithBakedInVoicesRefusesEveryOtherVoice) {
  // The row names a file that does not exist. In the pass with conditions the expected error is
  // still the refusal and not an I/O error, so the refusal has to come before any voice file is
  // read.
  const std::filesystem::path catalog = plain().dir->dir() / "one_row.jsonl";
  std::ofstream(catalog) << R"({"name": "A", "filename": "voices/missing.safetensors"})" << "\n";
  const std::filesystem::path blank = plain().dir->dir() / "blank.jsonl";
  std::ofstream(blank) << "\n  \r\n";

  // Both passes run the same calls. An entry alone does not make the voices baked in; an entry
  // that carries conditions does.
  for (bool conditioned : {true, false}) {
    SCOPED_TRACE(conditioned ? "an entry with conditions" : "entries without conditions");
    auto s = plain().synth(
        [&](SynthParts& p) {
          p.config.voices = {VoiceConfig{"Plain", {}, "voices.plain"}};
          if (conditioned) p.config.voices.push_back(VoiceConfig{"Baked", {{"x", "1"}}, "voices.b"});
        },
        false);
    // Poor input on purpose: ten samples are far below the minimum prompt length, and two channels
    // do not fit the speaker projection. With baked-in voices the refusal must win over those
    // complaints.
    const std::vector<float> latents(2 * 3), pcm(10);
    // A braced list is evaluated left to right, so the registrations run in the order written: F
    // first, then E.
    const Status results[] = {
        s->add_voice_file("F", plain().voice_file("Tovin")),
        s->add_voice_from_embedding("E", std::vector<float>(6), 2, 3, std::nullopt),
        s->add_voice_from_latents("L", latents, 2, 3),
        s->add_voice_from_pcm("P", pcm),
        s->add_voice_catalog(catalog),
    };
    for (const Status& r : results) {
      if (conditioned) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), Error::Kind::kUnsupported);
        EXPECT_EQ(r.error().to_string(), kBakedIn);
      }
    }
    EXPECT_TRUE(s->add_voice_catalog(blank).ok());  // no row, nothing to refuse
    if (conditioned) {
      EXPECT_TRUE(s->voices().empty());
    } else {
      EXPECT_TRUE(results[0].ok() && results[1].ok());
      // The names come back sorted, E before F although F was added first. L, P and A are missing
      // because their input failed for its own reasons and left nothing behind.
      EXPECT_EQ(s->voices(), (std::vector<std::string>{"E", "F"}));
    }
  }
}

TEST(SynthVoices, EmbeddingsAreCopiedRowMajor) {
  auto s = plain().synth({}, false);
  // Each value in `values` equals its flat position, so any element read back tells which position
  // it was copied from.
  const std::vector<float> values = {0, 1, 2, 3, 4, 5}, nulls = {6, 7, 8, 9, 10, 11};
  ASSERT_TRUE(s->add_voice_from_embedding("two by three", values, 2, 3, std::nullopt).ok());
  const Voice* v = s->find_voice("two by three");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->embedding.shape(), (Shape{1, 2, 3}));
  EXPECT_EQ(v->embedding.to_vector(), values);
  // The first index picks row 1 and drops that axis, the second picks column 0 of what is left.
  // Row-major order puts value 1 * 3 + 0 = 3 there; a column-major reading would give 1.
  EXPECT_EQ(*v->embedding.index(1, 1)->index(1, 0)->item(), 3.0f);  // k = 3 sits at (0, 1, 0)
  EXPECT_FALSE(v->null_embedding.has_value());
  EXPECT_FALSE(v->condition.has_value());

  // The null values come without a shape of their own and must fill the same rows and columns as
  // the embedding.
  ASSERT_TRUE(s->add_voice_from_embedding("", values, 2, 3, nulls).ok());
  EXPECT_EQ(s->voices().front(), "");
  EXPECT_EQ(values_of(s->find_voice("")->null_embedding), nulls);
  EXPECT_EQ(s->find_voice("")->null_embedding->shape(), (Shape{1, 2, 3}));

  // Zero rows are accepted as long as the count agrees: 0 values for 0 x 3.
  ASSERT_TRUE(s->add_voice_from_embedding("none", {}, 0, 3, std::nullopt).ok());
  EXPECT_EQ(s->find_voice("none")->embedding.shape(), (Shape{1, 0, 3}));

  // When both counts are wrong, as in the third case, the embedding is reported first. In the last
  // case 2^32 x 2^32 is 2^64, which wraps to 0 in 64 bits and would match the 0 values given, so
  // the size check has to notice the overflow and not just compare the product.
  struct Case {
    size_t values, nulls;  // nulls 0: none given
    uint64_t rows, columns;
    std::string message;
  } cases[] = {
      {5, 0, 2, 3, "embedding has 5 values, expected 2 x 3"},
      {6, 4, 2, 3, "null embedding has 4 values, expected 2 x 3"},
      {5, 4, 2, 3, "embedding has 5 values, expected 2 x 3"},
      {0, 0, uint64_t{1} << 32, uint64_t{1} << 32,
       "embedding has 0 values, expected 4294967296 x 4294967296"},
  };
  // The bad calls reuse a name that is already registered. An implementation that stored anything
  // before finishing its checks would show up in the list of names or in that voice's values.
  const std::vector<std::string> before = s->voices();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The optional span passed below only borrows `nul`, so the vector has to outlive the call.
    const std::vector<float> vals(c.values), nul(c.nulls);
    auto r = s->add_voice_from_embedding(
        "two by three", vals, c.rows, c.columns,
        c.nulls ? std::optional<std::span<const float>>(nul) : std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Error::Kind::kInvalidInput);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  EXPECT_EQ(s->voices(), before);
  EXPECT_EQ(s->find_voice("two by three")->embedding.to_vector(), values);  // untouched
}

TEST(SynthVoices, LatentsAreReadChannelMajorAndProjected) {
  auto s = plain().synth({}, false);
  const tensor::Linear& proj = *plain().model->speaker_proj();
  const int64_t channels = proj.in_features(), frames = 3;
  // The input is laid out (channel, frame). With 3 frames, channel 1 at frame 2 sits at 1 * 3 + 2
  // = 5 here and at 2 * channels + 1 in `by_frame`. Its value is 0.01 - 0.4 = -0.39, and the
  // different slopes along the two axes make a swapped layout visible.
  std::vector<float> values(static_cast<size_t>(channels * frames));
  std::vector<float> by_frame(values.size());  // the same latents laid out (frame, channel)
  for (int64_t c = 0; c < channels; ++c) {
    for (int64_t t = 0; t < frames; ++t) {
      const float x = 0.01f * static_cast<float>(c) - 0.2f * static_cast<float>(t);
      values[static_cast<size_t>(c * frames + t)] = x;
      by_frame[static_cast<size_t>(t * channels + c)] = x;
    }
  }
  ASSERT_TRUE(s->add_voice_from_latents("Latent", values, static_cast<uint64_t>(channels), frames).ok());
  // The expected embedding comes from the model's own projection applied to the frame-major copy,
  // so the results can be compared exactly, without a tolerance.
  const Tensor want = *proj.forward(*Tensor::from_data({1, frames, channels}, by_frame));
  const Voice* v = s->find_voice("Latent");
  EXPECT_EQ(v->embedding.shape(), (Shape{1, frames, plain().width()}));
  EXPECT_EQ(v->embedding.to_vector(), want.to_vector());
  EXPECT_FALSE(v->null_embedding.has_value());

  // Five values cannot fill 2 x 3, and that is reported before the channel count, which is wrong
  // here as well. The next call has a matching count and so reaches the channel check, which fails
  // with a different kind of error.
  auto count = s->add_voice_from_latents("Bad", std::vector<float>(5), 2, 3);
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error().to_string(), "latents have 5 values, expected 2 x 3");
  auto width = s->add_voice_from_latents("Bad", std::vector<float>(6), 2, 3);
  ASSERT_FALSE(width.ok());
  EXPECT_EQ(width.error().kind(), Error::Kind::kInvalidData);
  EXPECT_EQ(width.error().to_string(), "`speaker_wavs` in the voice latents has 2 channels but the "
                                       "speaker projection takes " +
                                           std::to_string(channels));
  EXPECT_EQ(s->find_voice("Bad"), nullptr);
}

TEST(SynthVoices, FilesRegisterUnderTheGivenNameOnly) {
  // `hosts` starts with the model's own voices registered, while the `false` passed for `s` starts
  // it with none. That makes the list of names below exact and gives an independent copy to
  // compare with.
  auto hosts = plain().synth();
  auto s = plain().synth({}, false);
  ASSERT_TRUE(s->add_voice_file("mine", plain().voice_file("Tovin")).ok());
  EXPECT_EQ(s->voices(), std::vector<std::string>{"mine"});
  EXPECT_EQ(s->find_voice("mine")->embedding.to_vector(),
            hosts->find_voice("Tovin")->embedding.to_vector());

  // A failed load under a name in use must leave the earlier voice in place.
  auto missing = s->add_voice_file("mine", plain().dir->dir() / "voices" / "nothing.safetensors");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), Error::Kind::kIo);
  EXPECT_EQ(s->find_voice("mine")->embedding.to_vector(),
            hosts->find_voice("Tovin")->embedding.to_vector());
}

// ------------------------------------------------------------ catalogs

class SynthCatalog : public ::testing::Test {
 protected:
  // The catalog is written into the model's folder because the rows name voice files relative to
  // the catalog. Binary mode keeps "\r\n" as given on every platform. Each call overwrites the
  // same file, so a test can use only the text it wrote last.
  std::filesystem::path write(const std::string& text) {
    const std::filesystem::path p = plain().dir->dir() / "catalog.jsonl";
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  static std::string file(std::string_view voice) {
    return "voices/" + plain().voice_file(voice).filename().string();
  }
  // Nothing is escaped, so names and file names with quotes or backslashes would produce broken
  // JSON.
  static std::string row(std::string_view name, const std::string& filename) {
    return "{\"name\": \"" + std::string(name) + "\", \"filename\": \"" + filename + "\"}";
  }
  // The reference synthesizer is built on the first call and shared by later ones, so it must not
  // be changed by a test. `voice` has to be one of the model's own voices, since the lookup result
  // is dereferenced directly.
  static std::vector<float> embedding_of(std::string_view voice) {
    static const std::unique_ptr<SynthOf> hosts = plain().synth();
    return hosts->find_voice(voice)->embedding.to_vector();
  }
};

TEST_F(SynthCatalog, RegistersEveryRowInFileOrder) {
  auto s = plain().synth({}, false);
  // The text mixes what a catalog may hold: an object row, an empty line, a line of spaces, a row
  // in array form, and both CRLF and LF line ends.
  const auto status = s->add_voice_catalog(
      write(row("A", file("Tovin")) + "\r\n\r\n   \r\n[\"B\", \"" + file("Linnow") + "\"]\r\n" +
            row("A", file("Halvin")) + "\n"));
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  // Three rows give two names, because the last row reuses the first one's name.
  EXPECT_EQ(s->voices(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(s->find_voice("A")->embedding.to_vector(), embedding_of("Halvin"));  // the later row
  EXPECT_EQ(s->find_voice("B")->embedding.to_vector(), embedding_of("Linnow"));
}

TEST_F(SynthCatalog, FailuresAndWhatStaysRegistered) {
  // The cases show two phases. A malformed row or a path outside the folder is found before
  // anything is registered, so even the good rows above it leave no voice. A missing file is found
  // only while loading: A, loaded earlier, stays, and C, after the failure, is never reached.
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> registered;
    std::string message_part;
  } cases[] = {
      {"a missing voice file", row("A", file("Tovin")) + "\n" + row("B", "voices/none.safetensors") +
                                   "\n" + row("C", file("Linnow")) + "\n",
       {"A"}, "none.safetensors"},
      {"a bad third line", row("A", file("Tovin")) + "\n" + row("B", file("Linnow")) + "\n{oops\n",
       {}, "catalog.jsonl:3: "},
      {"a path leaving the folder",
       row("A", file("Tovin")) + "\n" + row("B", "../voices/x.safetensors") + "\n",
       {},
       "catalog.jsonl:2: voice 'B' names the file '../voices/x.safetensors', which is not a path "
       "inside the catalog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = plain().synth({}, false);
    const auto status = s->add_voice_catalog(write(c.text));
    ASSERT_FALSE(status.ok());
    // Only a part is matched, because the full message may hold the test folder's path, which
    // differs between runs.
    EXPECT_NE(status.error().to_string().find(c.message_part), std::string::npos)
        << status.error().to_string();
    EXPECT_EQ(s->voices(), c.registered);
  }
}

TEST_F(SynthCatalog, AReplacedVoicePrimesAnew) {
  auto s = plain().synth();
  // Both voices are primed first, so the cache holds an entry for each before one of them is
  // replaced.
  ASSERT_TRUE(s->session_at(voice_settings("Arvelle"), 64).ok());
  ASSERT_TRUE(s->session_at(voice_settings("Tovin"), 64).ok());
  ASSERT_TRUE(s->add_voice_catalog(write(row("Arvelle", file("Quessa")) + "\n")).ok());
  EXPECT_EQ(s->find_voice("Arvelle")->embedding.to_vector(), embedding_of("Quessa"));
  // Only the replaced voice loses its cached entry. Keeping it would let later sessions speak with
  // the old embedding; dropping the other one would waste a valid entry.
  EXPECT_EQ(s->TEST_cached_keys(), (std::vector<std::pair<std::string, bool>>{{"Tovin", false}}));
}

// ------------------------------------------------------------ cloning

// A voice-like recording: a few partials with a DC offset.
std::vector<float> recording(size_t n, uint32_t rate = 24000) {
  // There is no random part, so at one rate a shorter recording is exactly the beginning of a
  // longer one. The amplitudes add up to 0.35, which with the offset keeps samples between about
  // -0.30 and 0.40.
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    v[i] = 0.05f + static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 180 * t) +
                                      0.1 * std::sin(2 * std::numbers::pi * 410 * t + 1.0) +
                                      0.05 * std::sin(2 * std::numbers::pi * 1300 * t));
  }
  return v;
}

TEST(SynthCloning, APromptMustBeLongEnoughAndIsCutToTheLongestAllowed) {
  // The tiny model: 24000 Hz, at least 3 s, at most 10 s.
  auto s = plain().synth({}, false);
  // The minimum is 3 * 24000 = 72000 samples, and 71999 is one short of it. That is 2.99996 s and
  // prints as "3.00", the same as the required length, so only the sample counts in the message
  // tell the two apart.
  for (size_t n : {size_t{71999}, size_t{48000}}) {
    const std::vector<float> short_one = recording(n);
    auto r = s->add_voice_from_pcm("Short", short_one);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Error::Kind::kInvalidInput);
    EXPECT_EQ(r.error().to_string(),
              "voice prompt is too short: got " + std::to_string(n) + " samples (" +
                  (n == 48000 ? "2.00" : "3.00") + "s at 24000Hz), need at least 72000 (3.00s)");
  }
  EXPECT_TRUE(s->voices().empty());

  const std::vector<float> minimum = recording(72000);
  ASSERT_TRUE(s->add_voice_from_pcm("Minimum", minimum).ok());
  // This pointer is used again after more voices have been registered, so adding a voice must not
  // move the ones already stored.
  const Voice* v = s->find_voice("Minimum");
  ASSERT_EQ(v->embedding.rank(), 3);
  EXPECT_EQ(v->embedding.dim(2), plain().width());
  ASSERT_TRUE(v->null_embedding.has_value());  // cfg_null_audio_empty is false
  EXPECT_EQ(v->null_embedding->shape(), v->embedding.shape());
  EXPECT_NE(v->null_embedding->to_vector(), v->embedding.to_vector());

  // Beyond 10 s nothing counts, not even a sample that is not a number.
  std::vector<float> longer = recording(250000);
  longer[245000] = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> copy = longer;
  ASSERT_TRUE(s->add_voice_from_pcm("Long", longer).ok());
  // The caller's samples must not be modified. Bytes are compared because NaN is unequal to
  // itself, so comparing the vectors with == would fail even on identical data.
  EXPECT_EQ(std::memcmp(longer.data(), copy.data(), longer.size() * sizeof(float)), 0);
  const std::vector<float> cut(longer.begin(), longer.begin() + 240000);
  ASSERT_TRUE(s->add_voice_from_pcm("Cut", cut).ok());
  EXPECT_EQ(s->find_voice("Long")->embedding.to_vector(),
            s->find_voice("Cut")->embedding.to_vector());
  // The embedding's frame count grows with the prompt: 10 s give more frames than 3 s.
  EXPECT_GT(s->find_voice("Long")->embedding.dim(1), v->embedding.dim(1));

  // A sample that is not finite inside the prompt is refused.
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    std::vector<float> broken = recording(72000);
    broken[5] = bad;
    // The broken prompt reuses a registered name, and the pointer check at the end shows that the
    // earlier voice was neither removed nor replaced.
    auto r = s->add_voice_from_pcm("Minimum", broken);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Error::Kind::kInvalidInput);
    EXPECT_EQ(r.error().to_string(), "voice prompt sample 5 is not a finite number");
  }
  EXPECT_EQ(s->find_voice("Minimum"), v);
}

TEST(SynthCloning, CountsRoundHalfAwayFromZeroInTheEncodersRate) {
  // 0.5 s at 16001 Hz is 8000.5 samples, which rounds up to 8001; rounding half to even would give
  // 8000 and accept the shorter prompt. 8000 samples are 0.49997 s, hence "0.50s" on both sides of
  // the message. A minimum of zero or below sets no lower bound, so 10 samples pass.
  struct Case {
    float min_seconds;
    uint64_t rate;
    size_t refused;  // 0: none
    size_t accepted;
    std::string message;
  } cases[] = {
      {0.5f, 16001, 8000, 8001,
       "voice prompt is too short: got 8000 samples (0.50s at 16001Hz), need at least 8001 "
       "(0.50s)"},
      {0.0f, 24000, 0, 10, ""},
      {-1.0f, 24000, 0, 10, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    auto s = plain().synth(
        [&](SynthParts& p) {
          p.config.audio_prompt_min_duration = c.min_seconds;
          p.config.codec.sample_rate = c.rate;
        },
        false);
    if (c.refused) {
      // The tone is still generated at the default 24000 Hz, which is harmless here because only
      // the number of samples decides the outcome.
      auto r = s->add_voice_from_pcm("V", recording(c.refused));
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.message);
    }
    const auto r = s->add_voice_from_pcm("V", recording(c.accepted));
    EXPECT_TRUE(r.ok()) << r.error().to_string();
  }
}

TEST(SynthCloning, RefusalsComeBeforeTheSamplesAreLookedAt) {
  auto no_encoder = plain().synth([](SynthParts& p) { p.speaker_encoder.reset(); }, false);
  // Three samples are also too short, so the expected message shows that the missing encoder is
  // reported first.
  auto r = no_encoder->add_voice_from_pcm("V", std::vector<float>(3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Error::Kind::kUnsupported);
  EXPECT_EQ(r.error().to_string(), "this checkpoint has no speaker encoder, so it cannot clone voices");
  EXPECT_FALSE(no_encoder->supports_voice_cloning());

  // With cfg_null_audio_empty the null branch needs no prompt of its own.
  auto s = sinks().synth({}, false);
  ASSERT_TRUE(s->add_voice_from_pcm("V", recording(72000)).ok());
  // The null embedding is absent, not empty, in contrast to the voice cloned with plain() above.
  EXPECT_FALSE(s->find_voice("V")->null_embedding.has_value());
}

TEST(SynthCloning, AClonedVoiceSpeaks) {
  auto s = plain().synth({}, false);
  ASSERT_TRUE(s->add_voice_from_pcm("Clone", recording(72000)).ok());
  SpeechOptions o;
  o.voice = "Clone";
  o.cfg_coef = 1.5f;  // guided: the null branch primes from the encoded silence
  auto pcm = s->say_with("Hello there.", o);
  ASSERT_TRUE(pcm.ok()) << pcm.error().to_string();
  EXPECT_FALSE(pcm->empty());
  // The flag in the key is true for this guided run and false for the sessions above that set only
  // a voice. One voice can therefore need separate cache entries with and without the null branch.
  EXPECT_EQ(s->TEST_cached_keys(), (std::vector<std::pair<std::string, bool>>{{"Clone", true}}));
}

// ------------------------------------------------------------ named conditions

constexpr const char* kConditionPrefix = "flow_lm.condition_provider.conditioners";

// Two named conditioners over the tiny model's width: a lookup table
// "num_speakers" of the values 1, 2, 3 and a continuous "padding_bonus",
// both with built-in defaults.
struct Named {
  vask::testing::TestWeights w;
  TTSConfig config;
  // Optional because the conditioners can be loaded only after the constructor body has filled in
  // the config and the weights. It holds a value from the end of construction on.
  std::optional<Conditioners> list;

  explicit Named(std::vector<VoiceConfig> voices) {
    const int64_t width = plain().width();
    config = plain().config;
    ConditionerConfig lut;
    lut.kind = ConditionerConfig::Lut{
        "num_speakers", LutConditionerConfig{3, static_cast<uint64_t>(width), "noop",
                                             std::vector<std::string>{"1", "2", "3"}}};
    ConditionerConfig cont;
    cont.kind = ConditionerConfig::Continuous{
        "padding_bonus", ContinuousConditionerConfig{1.0f, static_cast<uint64_t>(width), 10000.0f}};
    config.condition_provider.conditioners = {lut, cont};
    config.voices = std::move(voices);
    // The table has one row more than the three values it lists. The continuous conditioner is
    // given no tensor. The name must lie below the prefix that the loader descends into on the
    // next statement.
    w.add(std::string(kConditionPrefix) + ".num_speakers.embed.weight", {4, width});
    list.emplace(*Conditioners::load(w.open().pp(kConditionPrefix), config.condition_provider,
                                     config.flow_lm.d_model));
  }

  std::unique_ptr<SynthOf> synth() const {
    return plain().synth(
        [&](SynthParts& p) {
          // The whole config is replaced, which brings in the voice entries as well. The
          // synthesizer gets the same loaded conditioners that sum() uses, so expected and actual
          // conditions can be compared exactly.
          p.config = config;
          p.conditioners = *list;
        },
        false);
  }
  // Computes the expected condition directly from the conditioners, without going through
  // set_conditions. Conditioners left out of `values` fall back to their built-in defaults.
  std::vector<float> sum(const ConditionValues& values) const {
    return values_of(*list->sum(values));
  }
};

TEST(SynthConditions, GlobalAndPerVoiceConditions) {
  const Named named({VoiceConfig{"A", {{"num_speakers", "2"}}, "voices.a"},
                     VoiceConfig{"B", {{"num_speakers", "3"}, {"padding_bonus", "0.5"}}, "voices.b"}});
  auto s = named.synth();
  // All three voices share one embedding, so whatever differs between them later comes from their
  // conditions. "Other" has no entry in the config.
  for (const char* n : {"A", "B", "Other"}) {
    s->insert_voice(n, Voice{Tensor::from_data({1, 2, plain().width()},
                                               embedding_values(2, plain().width(), 3))
                                 .value(),
                             std::nullopt, std::nullopt});
  }

  // An empty map: the first entry's conditions make the global condition.
  ASSERT_TRUE(s->set_conditions({}).ok());
  EXPECT_EQ(values_of(s->global_condition()), named.sum({{"num_speakers", "2"}}));
  EXPECT_EQ(values_of(s->find_voice("A")->condition), named.sum({{"num_speakers", "2"}}));
  EXPECT_EQ(values_of(s->find_voice("B")->condition),
            named.sum({{"num_speakers", "3"}, {"padding_bonus", "0.5"}}));
  EXPECT_FALSE(s->find_voice("Other")->condition.has_value());

  // Sessions prime each voice with its own condition, the others with the
  // global one, and a change of conditions empties the cache.
  auto a = s->session_at(voice_settings("A"), 32);
  auto other = s->session_at(voice_settings("Other"), 32);
  ASSERT_TRUE(a.ok() && other.ok());
  EXPECT_EQ(values_of((*a)->record().state.condition), named.sum({{"num_speakers", "2"}}));
  EXPECT_EQ(values_of((*other)->record().state.condition), values_of(s->global_condition()));
  EXPECT_EQ(s->TEST_cached_keys().size(), 2u);

  // The map wins over the first entry globally; each entry wins for itself.
  ASSERT_TRUE(s->set_conditions({{"num_speakers", "3"}, {"padding_bonus", "1.5"}}).ok());
  // Cached sessions were primed with the old conditions and would go on using them if they were
  // kept.
  EXPECT_TRUE(s->TEST_cached_keys().empty());
  EXPECT_EQ(values_of(s->global_condition()),
            named.sum({{"num_speakers", "3"}, {"padding_bonus", "1.5"}}));
  // A's own 2 beats the map's 3, and because A sets no padding_bonus, the map's 1.5 fills it in. B
  // sets both, so nothing from the map reaches it.
  EXPECT_EQ(values_of(s->find_voice("A")->condition),
            named.sum({{"num_speakers", "2"}, {"padding_bonus", "1.5"}}));
  EXPECT_EQ(values_of(s->find_voice("B")->condition),
            named.sum({{"num_speakers", "3"}, {"padding_bonus", "0.5"}}));

  // A name no conditioner has fails, every time, and changes nothing.
  const std::vector<float> before = values_of(s->global_condition());
  // The successful change above emptied the cache. One session is opened again so that the count
  // at the end can show that a failed change keeps cached entries.
  ASSERT_TRUE(s->session_at(voice_settings("Other"), 32).ok());
  for (int i = 0; i < 2; ++i) {
    auto r = s->set_conditions({{"speed", "1"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Error::Kind::kTensorLibrary);
    EXPECT_EQ(r.error().to_string(), "no conditioner named \"speed\" in this checkpoint");
  }
  EXPECT_EQ(values_of(s->global_condition()), before);
  EXPECT_EQ(s->TEST_cached_keys().size(), 1u);
}

TEST(SynthConditions, AFailingEntryChangesNothing) {
  // The third entry is the bad one: "9" is not in the lookup table. No voice C is registered, yet
  // its entry is evaluated all the same.
  const Named named({VoiceConfig{"A", {{"num_speakers", "2"}}, "voices.a"},
                     VoiceConfig{"B", {{"num_speakers", "3"}}, "voices.b"},
                     VoiceConfig{"C", {{"num_speakers", "9"}}, "voices.c"}});
  auto s = named.synth();
  for (const char* n : {"A", "B"}) {
    s->insert_voice(n, Voice{Tensor::zeros({1, 1, plain().width()}).value(), std::nullopt,
                             std::nullopt});
  }
  // The entries for A and B are valid and come first, so storing conditions while walking the list
  // would leave both voices changed. Every condition has to be computed before any is stored.
  auto r = s->set_conditions({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "\"9\" is not one of the conditioner's values [\"1\", \"2\", \"3\"]");
  EXPECT_FALSE(s->global_condition().has_value());
  EXPECT_FALSE(s->find_voice("A")->condition.has_value());
  EXPECT_FALSE(s->find_voice("B")->condition.has_value());
}

TEST(SynthConditions, EntriesWithoutConditionsStillNameVoices) {
  const Named named({VoiceConfig{"Tovin", {}, "voices.tovin"}});
  auto s = named.synth();
  ASSERT_TRUE(s->add_voice_file("Tovin", plain().voice_file("Tovin")).ok());
  ASSERT_TRUE(s->set_conditions({{"num_speakers", "3"}}).ok());
  // The entry sets nothing itself, so the voice's condition is made from the map alone. An entry
  // is still what gives a voice its own condition; a voice without one, like "Other" above, gets
  // none.
  EXPECT_EQ(values_of(s->find_voice("Tovin")->condition), named.sum({{"num_speakers", "3"}}));
  // Registering the name again leaves the voice without a condition.
  ASSERT_TRUE(s->add_voice_file("Tovin", plain().voice_file("Linnow")).ok());
  // Call set_conditions again after replacing a voice if it needs its own condition; until then it
  // has none.
  EXPECT_FALSE(s->find_voice("Tovin")->condition.has_value());

  // Without named conditioners every condition is absent.
  auto bare = plain().synth();
  ASSERT_TRUE(bare->set_conditions({}).ok());
  EXPECT_FALSE(bare->global_condition().has_value());
  // Having no conditioners at all does not turn unknown names into a no-op: an empty map succeeds,
  // a named value still fails.
  auto unknown = bare->set_conditions({{"num_speakers", "1"}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().to_string(), "no conditioner named \"num_speakers\" in this checkpoint");
}

}  // namespace
}  // namespace vask::synth
