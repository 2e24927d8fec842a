/*
 * Checks the synthesizer's queries, budget arithmetic, session opening with its cache, and whole
 * synthesis runs against small generated models. Most tests build a SynthOf from plain() or
 * sinks(), adjusting SynthParts in a callback, then register voices with add_voice and compare
 * records, cache keys, error texts or samples. The two models differ in their prefix sinks and in
 * how the guidance null branch is prompted, so expected positions often differ by one between
 * them. Passing false as the second argument of synth() leaves the registry empty, so a test
 * controls exactly which voices exist.
 */
#include "vask/src/synth/synthesizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tools/make_model/model_maker.h"
#include "vask/src/synth/synthesizer_test_util.h"

namespace vask::synth {
namespace {

using testutil::embedding_values;
using testutil::LoadedModel;
using tensor::Tensor;
using Keys = std::vector<std::pair<std::string, bool>>;

using testutil::plain;
using testutil::sinks;

// The voices synth() registers by default, in the byte order in which voices() lists them.
const std::vector<std::string> kHostOrder = {"Arvelle", "Dorrick", "Halvin",
                                             "Linnow",  "Quessa",  "Tovin"};

// Registers a voice of `rows` prompt frames, with a null-branch prompt of the
// same size when `with_null`.
void add_voice(SynthOf& s, const LoadedModel& m, const std::string& name, int64_t rows,
               bool with_null = false, uint32_t seed = 1) {
  // The null prompt uses another seed, so its values are generated separately from the voice
  // prompt's. The ASSERT at the end leaves only this helper on failure; the calling test runs on.
  const std::vector<float> v = embedding_values(rows, m.width(), seed);
  const std::vector<float> n = embedding_values(rows, m.width(), seed + 1000);
  const Status st = s.add_voice_from_embedding(
      name, v, static_cast<uint64_t>(rows), static_cast<uint64_t>(m.width()),
      with_null ? std::optional<std::span<const float>>(n) : std::nullopt);
  ASSERT_TRUE(st.ok()) << st.error().to_string();
}

// Builds Defaults directly, so session_at can be called without going through resolve(). A `cfg`
// that is set, whatever its value, makes the session guided.
Defaults settings(std::optional<std::string> voice, std::optional<float> cfg = std::nullopt) {
  Defaults d;
  d.voice = std::move(voice);
  d.cfg_coef = cfg;
  return d;
}

std::string vname(int i) {
  std::string n = "v";
  n += std::to_string(i);
  return n;
}

SpeechOptions with_voice(std::string voice) {
  SpeechOptions o;
  o.voice = std::move(voice);
  return o;
}

// ------------------------------------------------------------ queries

TEST(SynthQueries, TheHostsSynthesizer) {
  auto s = plain().synth([](SynthParts& p) { p.defaults.voice = "Arvelle"; });
  EXPECT_EQ(s->voices(), kHostOrder);
  EXPECT_EQ(s->default_voice(), std::optional<std::string>("Arvelle"));
  EXPECT_EQ(s->sample_rate(), 24000u);
  EXPECT_EQ(s->voice_prompt_sample_rate(), 24000u);
  EXPECT_EQ(s->device_name(), "cpu");
  EXPECT_EQ(s->quant(), Quant::kQ8_0);
  EXPECT_EQ(s->languages(), std::vector<std::string>{"en"});
  EXPECT_EQ(s->normalization().rewrites, 0x7Fu);
  EXPECT_TRUE(s->supports_voice_cloning());
}

// Covers each step of the fallback. An empty string is a real name and sorts before all others, so
// {"b", "", "a"} yields "" and not the absence of a default, which only an empty registry gives.
TEST(SynthQueries, DefaultVoiceRule) {
  struct Case {
    std::optional<std::string> configured;
    std::vector<std::string> registered;
    std::optional<std::string> want;
  } cases[] = {
      {std::nullopt, {"Zed", "apple", "default"}, "default"},
      {std::nullopt, {"apple", "Zed"}, "Zed"},  // upper case sorts first
      {std::nullopt, {"b", "", "a"}, ""},
      {std::nullopt, {}, std::nullopt},
      {"Ghost", {"a"}, "Ghost"},  // whether registered or not
  };
  for (const Case& c : cases) {
    auto s = plain().synth([&](SynthParts& p) { p.defaults.voice = c.configured; }, false);
    for (const std::string& n : c.registered) add_voice(*s, plain(), n, 1);
    EXPECT_EQ(s->default_voice(), c.want);
  }
}

// Cloning needs an encoder and no baked-in voice. `plain_entry` has no conditions and so does not
// count as baked in, while a single entry with conditions is enough to turn cloning off.
TEST(SynthQueries, VoiceCloningSupportAndPromptRate) {
  VoiceConfig plain_entry{"A", {}, "voices.a"};
  VoiceConfig conditioned{"B", {{"num_speakers", "2"}}, "voices.b"};
  struct Case {
    const char* what;
    bool encoder;
    std::vector<VoiceConfig> voices;
    bool want;
  } cases[] = {
      {"encoder, no voices", true, {}, true},
      {"no encoder", false, {}, false},
      {"entries without conditions", true, {plain_entry}, true},
      {"one entry with conditions", true, {plain_entry, conditioned}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = plain().synth(
        [&](SynthParts& p) {
          if (!c.encoder) p.speaker_encoder.reset();
          p.config.voices = c.voices;
        },
        false);
    EXPECT_EQ(s->supports_voice_cloning(), c.want);
  }
  // The speaker codec starts as a copy of the main one and gets its own rate, which shows that
  // prompts follow the speaker codec while the output rate stays at 24000.
  auto s = plain().synth(
      [](SynthParts& p) {
        p.config.speaker_codec = SpeakerCodecConfig{"speaker_codec", p.config.codec};
        p.config.speaker_codec->codec.sample_rate = 16000;
      },
      false);
  EXPECT_EQ(s->voice_prompt_sample_rate(), 16000u);
  EXPECT_EQ(s->sample_rate(), 24000u);
}

TEST(SynthVoiceLookup, NamesDefaultsAndUnknownVoices) {
  auto s = plain().synth([](SynthParts& p) { p.defaults.voice = "Tovin"; }, false);
  add_voice(*s, plain(), "Tovin", 1);
  add_voice(*s, plain(), "Arvelle", 1);
  auto found = s->voice_for(std::nullopt);
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ(*(*found)->name, "Tovin");
  // Same address, not just an equal voice: the reference points into the registry entry itself.
  EXPECT_EQ((*found)->voice, s->find_voice("Tovin"));

  // Lookup is case sensitive, and "" is reported as unknown although a default voice is
  // configured. The message lists Arvelle first even though Tovin was registered first, because
  // the names come out of a sorted map.
  for (const char* name : {"tovin", "Nobody", ""}) {
    auto r = s->voice_for(std::string_view(name));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Error::Kind::kUnknownVoice);
    EXPECT_EQ(r.error().to_string(),
              std::string("no voice '") + name + "' is registered; this model has Arvelle, Tovin");
  }

  // With nothing registered, no name means no voice and is not an error, while an explicit name
  // still fails and the list of names in its message is empty.
  auto empty = plain().synth({}, false);
  EXPECT_FALSE(empty->voice_for(std::nullopt)->has_value());
  auto r = empty->voice_for(std::string_view("Arvelle"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "no voice 'Arvelle' is registered; this model has ");
}

// ------------------------------------------------------------ budgets

TEST(SynthBudgets, WorkedValues) {
  // The sums come apart as 512 + 50 + 234, 512 + 200 + 859 and 512 + 0 + 25, where the last part
  // is the frame allowance. It is not zero even for zero tokens.
  EXPECT_EQ(budget_base(std::nullopt) + reserve_term(50, 12.5), 796u);
  EXPECT_EQ(budget_base(std::nullopt) + reserve_term(200, 12.5), 1571u);
  EXPECT_EQ(budget_base(std::nullopt) + reserve_term(0, 12.5), 537u);
  // Both sides are cut to 200 tokens before the allowance is taken.
  EXPECT_EQ(reserve_term(500, 12.5), reserve_term(200, 12.5));

  // The chunks need 12 + 75 = 87 and 40 + 192 = 232 positions. Only the larger counts, giving 512
  // + 232 = 744 without a voice and 600 + 232 = 832 with a prompt of 600.
  std::vector<Chunk> chunks(2);
  chunks[0].tokens.resize(12);
  chunks[0].max_frames = 75;
  chunks[1].tokens.resize(40);
  chunks[1].max_frames = 192;
  EXPECT_EQ(budget_base(std::nullopt) + chunk_term(chunks), 744u);
  EXPECT_EQ(budget_base(600) + chunk_term(chunks), 832u);
  EXPECT_EQ(chunk_term(chunks, 1), 233u);  // with a text sink
  EXPECT_EQ(reserve_term(50, 12.5, 1), 285u);
  EXPECT_EQ(chunk_term({}), 0u);
  // The floor holds up to and including 512; one position more and the prompt's own length takes
  // over.
  EXPECT_EQ(budget_base(125), 512u);
  EXPECT_EQ(budget_base(512), 512u);
  EXPECT_EQ(budget_base(513), 513u);
  // A huge frame rate drives the allowance to the limit. If the sum wrapped, 50 + (2^64 - 1) would
  // come out as 49, a budget far too small.
  EXPECT_EQ(reserve_term(50, 1e300), std::numeric_limits<uint64_t>::max());
}

// Follows the budget from session options to the opened session. With sinks, 511 frames plus the
// speaker sink just reach the floor of 512, so the budget is still 797, while 512 frames make 513
// positions and raise it to 798. Cases without max_tokens match the worked value for 50 tokens.
TEST(SynthBudgets, SessionsAreSizedFromTheVoicePrompt) {
  struct Case {
    const char* what;
    const LoadedModel* model;
    int64_t frames;  // 0: no voice registered
    std::optional<uint64_t> max_tokens;
    uint64_t want;
  } cases[] = {
      {"no voice", &plain(), 0, std::nullopt, 796},
      {"no voice, 200 tokens", &plain(), 0, 200, 1571},
      {"no voice, no tokens", &plain(), 0, 0, 537},
      {"short prompt", &plain(), 125, std::nullopt, 796},
      {"long prompt", &plain(), 600, std::nullopt, 600 + 284},
      // The sinks: one position before the voice, one before the text.
      {"short prompt and sinks", &sinks(), 510, std::nullopt, 512 + 285},
      {"prompt of 511 and sinks", &sinks(), 511, std::nullopt, 512 + 285},
      {"prompt of 512 and sinks", &sinks(), 512, std::nullopt, 513 + 285},
      {"long prompt and sinks", &sinks(), 600, std::nullopt, 601 + 285},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = c.model->synth({}, false);
    if (c.frames) add_voice(*s, *c.model, "V", c.frames);
    SpeechOptions o;
    o.max_tokens = c.max_tokens;
    auto session = s->session_default(o);
    ASSERT_TRUE(session.ok()) << session.error().to_string();
    EXPECT_EQ((*session)->seq_budget(), c.want);
  }
  auto s = plain().synth({}, false);
  // An explicit length reaches the session unchanged, far below the floor that session_default
  // would apply.
  EXPECT_EQ(s->session(SpeechOptions(), 40).value()->seq_budget(), 40u);
}

// ------------------------------------------------------------ session opening

TEST(SynthSessions, TheVoicePromptMustLeaveAPositionFree) {
  constexpr int64_t kFrames = 10;
  for (const LoadedModel* m : {&plain(), &sinks()}) {
    // 10 for the plain model, 11 with sinks, since the speaker sink takes a position in front of
    // the voice.
    const uint64_t positions = kFrames + (m == &sinks() ? 1 : 0);
    auto s = m->synth({}, false);
    add_voice(*s, *m, "V", kFrames);
    auto full = s->session_at(settings("V"), positions);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().kind(), Error::Kind::kVoicePromptTooLong);
    EXPECT_EQ(full.error().to_string(),
              "the voice prompt alone is " + std::to_string(positions) +
                  " frames, which does not fit a KV budget of " + std::to_string(positions) +
                  "; build the session with a larger max_seq_len, or use a shorter voice prompt");
    // The length check runs before priming, so a refused request must not leave an entry behind.
    EXPECT_TRUE(s->TEST_cached_keys().empty());

    // One position more is enough. The session starts right after the prompt, with a single
    // position left to write.
    auto ok = s->session_at(settings("V"), positions + 1);
    ASSERT_TRUE(ok.ok()) << ok.error().to_string();
    EXPECT_EQ((*ok)->record().start, positions);
    EXPECT_EQ((*ok)->seq_budget(), positions + 1);
    EXPECT_EQ(filled_positions((*ok)->record().state), positions);
  }
}

// Both branches of a voiceless session get the same empty prompt, so with guidance the null state
// starts where the main one does: at 0, or at 1 with a speaker sink. The cache stays empty because
// its entries are keyed by voice name.
TEST(SynthSessions, VoicelessSessionsStartAfterTheSinkAlone) {
  for (const LoadedModel* m : {&plain(), &sinks()}) {
    const uint64_t start = m == &sinks() ? 1 : 0;
    auto s = m->synth({}, false);
    for (std::optional<float> cfg : {std::optional<float>(), std::optional<float>(2.0f)}) {
      auto session = s->session_at(settings(std::nullopt, cfg), 64);
      ASSERT_TRUE(session.ok()) << session.error().to_string();
      const SessionRecord& r = (*session)->record();
      EXPECT_EQ(r.start, start);
      EXPECT_EQ(r.cfg.has_value(), cfg.has_value());
      if (r.cfg) {
        EXPECT_EQ(r.cfg->cfg_coef, 2.0f);
        EXPECT_EQ(filled_positions(r.cfg->null_state), start);
      }
    }
    EXPECT_TRUE(s->TEST_cached_keys().empty());
  }
}

// The cache holds 16 entries, so 17 voices are just enough to force an eviction. Opening v0 again
// moves it behind v15, which leaves v1 the oldest when v16 arrives. The guided v0 is a separate
// key and pushes out v2, leaving v3 at the front.
TEST(SynthSessions, PrimedStatesAreCachedPerVoiceAndGuidance) {
  auto s = plain().synth({}, false);
  for (int i = 0; i < 17; ++i) add_voice(*s, plain(), vname(i), 2, true, i);
  // A budget of 16 is ample for prompts of 2 frames. Each call either primes an entry or refreshes
  // its place in the order.
  auto open = [&](int i, bool guided = false) {
    auto r = s->session_at(settings(vname(i), guided ? std::optional<float>(1.5f)
                                                                    : std::nullopt),
                           16);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  };
  auto keys = [](std::initializer_list<std::pair<int, bool>> ids) {
    Keys k;
    for (auto [i, g] : ids) k.emplace_back(vname(i), g);
    return k;
  };
  for (int i = 0; i < 16; ++i) open(i);
  open(0);   // a hit: v0 becomes the most recent
  open(16);  // evicts v1
  EXPECT_EQ(s->TEST_cached_keys(),
            keys({{2, false}, {3, false}, {4, false}, {5, false}, {6, false}, {7, false},
                  {8, false}, {9, false}, {10, false}, {11, false}, {12, false}, {13, false},
                  {14, false}, {15, false}, {0, false}, {16, false}}));
  open(0, true);  // a second entry for v0; evicts v2
  EXPECT_EQ(s->TEST_cached_keys().front(), (std::pair<std::string, bool>("v3", false)));
  EXPECT_EQ(s->TEST_cached_keys().back(), (std::pair<std::string, bool>("v0", true)));

  // A failed registration leaves the voice and its entries alone; a
  // successful one drops both of its entries and nothing else.
  const Tensor* before = &s->find_voice("v0")->embedding;
  // Five values cannot fill 2 rows of 3 columns, so the registration fails and must not touch the
  // cache.
  EXPECT_FALSE(s->add_voice_from_embedding("v0", std::vector<float>(5), 2, 3, std::nullopt).ok());
  EXPECT_EQ(&s->find_voice("v0")->embedding, before);
  EXPECT_EQ(s->TEST_cached_keys().size(), 16u);
  // Registering v0 anew makes both of its primed states stale. Of the 16 entries, 14 remain, v3 to
  // v16, in unchanged order.
  add_voice(*s, plain(), "v0", 2, true, 99);
  EXPECT_EQ(s->TEST_cached_keys(),
            keys({{3, false}, {4, false}, {5, false}, {6, false}, {7, false}, {8, false},
                  {9, false}, {10, false}, {11, false}, {12, false}, {13, false}, {14, false},
                  {15, false}, {16, false}}));

  // A primed state carries the condition it was made with, so setting conditions, even an empty
  // set, empties the whole cache.
  ASSERT_TRUE(s->set_conditions({}).ok());
  EXPECT_TRUE(s->TEST_cached_keys().empty());
}

TEST(SynthSessions, GuidedSessionsNeedANullBranchPrompt) {
  const std::string silence =
      "this model conditions its CFG null branch on silence (cfg_null_audio_empty=false), which "
      "needs the voice's source audio. Register the voice with add_voice_from_pcm instead of a "
      "precomputed embedding, or disable CFG.";
  const std::string baked =
      "this checkpoint has baked-in voices, which do not support CFG: disable it (cfg_coef of 1.0 "
      "or unset)";
  // The listed entry has no conditions, so it changes only which of the two messages is chosen:
  // the error depends on whether the config lists voices at all.
  for (bool listed : {false, true}) {
    auto s = plain().synth(
        [&](SynthParts& p) {
          if (listed) p.config.voices = {VoiceConfig{"Listed", {}, "voices.listed"}};
        },
        false);
    add_voice(*s, plain(), "Bare", 3);
    auto r = s->session_at(settings("Bare", 2.0f), 32);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Error::Kind::kUnsupported);
    EXPECT_EQ(r.error().to_string(), listed ? baked : silence);
    // The main state was primed before the null branch failed, but nothing is inserted unless both
    // succeed.
    EXPECT_TRUE(s->TEST_cached_keys().empty());
    EXPECT_TRUE(s->session_at(settings("Bare"), 32).ok());  // unguided is fine
  }

  // With a null-branch prompt it primes both; with cfg_null_audio_empty (the
  // sink model) the null branch is the empty prompt whatever the voice has.
  for (const LoadedModel* m : {&plain(), &sinks()}) {
    auto s = m->synth({}, false);
    add_voice(*s, *m, "Full", 3, true);
    auto r = s->session_at(settings("Full", 2.0f), 32);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const SessionRecord& rec = (*r)->record();
    ASSERT_TRUE(rec.cfg.has_value());
    // The plain model runs the 3-frame null prompt. The sink model ignores that prompt and fills
    // just its speaker sink.
    EXPECT_EQ(filled_positions(rec.cfg->null_state), m == &sinks() ? 1u : 3u);
    EXPECT_EQ(rec.cfg->null_state.transformer_state.layers().size(),
              rec.state.transformer_state.layers().size());
    // Both branches live in one entry, keyed as guided.
    EXPECT_EQ(s->TEST_cached_keys(), (Keys{{"Full", true}}));
  }
}

// Fills a state to its last position and grows it once to a larger budget and once to its own
// size. Even at the same size the buffers must be new, since sessions write into them and must not
// reach the cached state.
TEST(SynthSessions, GrowCopiesTheFilledPositionsIntoBuffersOfItsOwn) {
  const TTSModel& model = *plain().model;
  TTSState state = model.init_flow_lm_state(1, 200).value();
  const std::vector<float> v = embedding_values(200, plain().width(), 5);
  const Tensor emb = Tensor::from_data({1, 200, plain().width()}, v).value();
  ASSERT_TRUE(model.prompt_audio(state, emb).ok());
  state.condition = Tensor::full({1, 1, plain().width()}, 0.5f).value();

  for (uint64_t budget : {800u, 200u}) {
    auto grown = grow(state, budget);
    ASSERT_TRUE(grown.ok()) << grown.error().to_string();
    EXPECT_EQ(filled_positions(*grown), 200u);
    ASSERT_TRUE(grown->condition.has_value());
    EXPECT_EQ(grown->condition->to_vector(), state.condition->to_vector());
    const auto& old_layers = state.transformer_state.layers();
    const auto& new_layers = grown->transformer_state.layers();
    ASSERT_EQ(new_layers.size(), old_layers.size());
    for (size_t i = 0; i < old_layers.size(); ++i) {
      const auto& a = std::get<StreamingMHAState>(old_layers[i]);
      const auto& b = std::get<StreamingMHAState>(new_layers[i]);
      EXPECT_EQ(b.seq_budget(), budget);
      // Storage is compared as well as contents, because equal values alone would not reveal a
      // shared buffer.
      EXPECT_NE(b.k_buf().storage(), a.k_buf().storage());
      EXPECT_NE(b.v_buf().storage(), a.v_buf().storage());
      // The old buffers are full at 200 positions, so the first 200 of the new ones must equal
      // them entirely.
      EXPECT_EQ(b.k_buf().narrow(1, 0, 200)->to_vector(), a.k_buf().to_vector());
      EXPECT_EQ(b.v_buf().narrow(1, 0, 200)->to_vector(), a.v_buf().to_vector());
    }
  }
  // One position short of the 200 filled ones is an error; grow() never truncates.
  auto small = grow(state, 199);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().kind(), Error::Kind::kTensorLibrary);
  EXPECT_EQ(small.error().to_string(), "cannot fit 200 filled KV positions into a budget of 199");
}

// ------------------------------------------------------------ synthesis

constexpr const char* kText = "Hello there, how are you doing today?";

// True for an empty span as well, which is why the test that uses it checks the sample count
// first.
bool all_finite(std::span<const float> v) {
  for (float x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

// Compares whole sample vectors for exact equality. This works because the seed comes from the
// same defaults in each call, so any difference points to the voice, the cached state or the way
// pieces are joined.
TEST(SynthSpeech, SaysATextWithANamedVoice) {
  auto s = plain().synth([](SynthParts& p) { p.defaults.voice = "Arvelle"; });
  auto tovin = s->say_with(kText, with_voice("Tovin"));
  ASSERT_TRUE(tovin.ok()) << tovin.error().to_string();
  EXPECT_GT(tovin->size(), 1000u);
  EXPECT_TRUE(all_finite(*tovin));
  EXPECT_EQ(s->TEST_cached_keys(), (Keys{{"Tovin", false}}));

  // The same request again starts from the cached primed state and gives
  // the same samples; the default voice is used without options.
  EXPECT_EQ(s->say_with(kText, with_voice("Tovin")).value(), *tovin);
  const Samples arvelle = s->say(kText).value();
  EXPECT_NE(arvelle, *tovin);
  EXPECT_EQ(s->say_with(kText, with_voice("Arvelle")).value(), arvelle);
  // Tovin comes first as the least recently used; repeated requests reuse these two entries and
  // add none.
  EXPECT_EQ(s->TEST_cached_keys(), (Keys{{"Tovin", false}, {"Arvelle", false}}));

  // Several chunks, joined in order.
  SpeechOptions small = with_voice("Tovin");
  // Four tokens per chunk force the longer text to be split, so the result is joined from several
  // pieces.
  small.max_tokens = 4;
  auto chunked = s->say_with(std::string(kText) + " Fine, thanks. And you?", small);
  ASSERT_TRUE(chunked.ok()) << chunked.error().to_string();
  EXPECT_GT(chunked->size(), tovin->size());

  // The stream yields the pieces say_with joins.
  SpeechStream stream = s->stream(kText).value();
  std::vector<float> joined;
  while (std::optional<AudioItem> item = stream.next()) {
    ASSERT_TRUE(item->ok()) << item->error().to_string();
    joined.insert(joined.end(), item->value().begin(), item->value().end());
  }
  // The stream was opened without options and so speaks with the default voice, hence the
  // comparison with `arvelle`.
  EXPECT_EQ(joined, arvelle);

  // One worker per generation instead of two says the same.
  auto single = plain().synth([](SynthParts& p) {
    p.defaults.voice = "Arvelle";
    p.single_thread = true;
  });
  EXPECT_EQ(single->say_with(kText, with_voice("Tovin")).value(), *tovin);
}

// Most cases break more than one rule at once, so the message shows which check came first: a
// negative temperature fails in resolve(), an infinite one when the sampler is built, then the
// empty text is refused, and the voice is looked up last.
TEST(SynthSpeech, ChecksComeInOrder) {
  auto s = plain().synth();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* text;
    std::optional<std::string> voice;
    std::optional<float> temperature;
    Error::Kind kind;
    std::string message;
  } cases[] = {
      {"", "Nobody", std::nullopt, Error::Kind::kInvalidInput,
       "nothing to synthesize: the text is empty"},
      {"", "Nobody", -0.5f, Error::Kind::kInvalidInput, "temperature must be >= 0, got -0.5"},
      {"Hello.", "Nobody", std::nullopt, Error::Kind::kUnknownVoice,
       "no voice 'Nobody' is registered; this model has Arvelle, Dorrick, Halvin, Linnow, "
       "Quessa, Tovin"},
      {"", "Nobody", kInf, Error::Kind::kTensorLibrary,
       "variation parameter is non-finite in (log)normal distribution"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SpeechOptions o;
    o.voice = c.voice;
    o.temperature = c.temperature;
    // say_with collects from stream_with, so both must report the same error.
    auto said = s->say_with(c.text, o);
    ASSERT_FALSE(said.ok());
    EXPECT_EQ(said.error().kind(), c.kind);
    EXPECT_EQ(said.error().to_string(), c.message);
    auto streamed = s->stream_with(c.text, o);
    ASSERT_FALSE(streamed.ok());
    EXPECT_EQ(streamed.error().to_string(), c.message);
  }
  EXPECT_TRUE(s->TEST_cached_keys().empty());  // no session was opened

  // Sessions make no sampler, so they take an infinite temperature.
  SpeechOptions hot = with_voice("Tovin");
  hot.temperature = kInf;
  EXPECT_TRUE(s->session_default(hot).ok());
  auto unknown = s->session(with_voice("Nobody"), 1000);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind(), Error::Kind::kUnknownVoice);
}

// Planning text needs the tokenizer, opening a session does not. The negative temperature is still
// reported first, since options are resolved before the tokenizer is looked for.
TEST(SynthSpeech, AModelWithoutTokenizerCannotPlanText) {
  auto m = LoadedModel::create({}, /*with_tokenizer=*/false);
  auto s = m->synth();
  auto r = s->say("Hello.");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Error::Kind::kUnsupported);
  EXPECT_EQ(r.error().to_string(),
            "this model was loaded without a tokenizer; pass one to SynthBuilder::tokenizer, or "
            "use the lower-level TTSModel API with pre-tokenized input");
  SpeechOptions cold;
  cold.temperature = -1.0f;
  EXPECT_EQ(s->say_with("Hello.", cold).error().to_string(), "temperature must be >= 0, got -1");
  EXPECT_TRUE(s->session_default(with_voice("Arvelle")).ok());
}

TEST(SynthSpeech, PrefixSinksTakePositionsOfTheirOwn) {
  // The speaker sink before the voice and the text sink before each chunk
  // are counted, also when the voice prompt fills the floor of 512.
  for (int64_t frames : {510, 511, 512, 600}) {
    SCOPED_TRACE(frames);
    auto s = sinks().synth({}, false);
    add_voice(*s, sinks(), "Long", frames);
    // Runs generation to its end instead of checking numbers. With the speaker sink, 510 and 511
    // frames stay within the floor, while 512 and 600 go past it and make the budget follow the
    // prompt.
    auto r = s->say_with("Hi there.", with_voice("Long"));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_FALSE(r->empty());
  }
}

}  // namespace
}  // namespace vask::synth
