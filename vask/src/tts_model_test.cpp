/*
 * Exercises the speech model end to end on tiny generated checkpoints: loading, prompting,
 * frame-by-frame generation, decoding and voice encoding. Two model directories, one with prefix
 * sinks and one without, are built once and shared, so tests vary copies of the configuration or
 * write altered weight files beside the original. Prompt tests follow one path: create a state,
 * feed prompts into it, then compare its position counter and its cached keys and values with a
 * reference. Generation continues from such a primed state, turning each latent into the next
 * step's input, and the codec turns the collected latents into samples.
 */
#include "vask/src/tts_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>

#include "tensor/gguf.h"
#include "tensor/ops.h"
#include "tensor/quant.h"
#include "tools/make_model/model_maker.h"
#include "vask/src/checkpoint.h"
#include "vask/src/loader.h"
#include "vask/src/tok.h"

namespace vask {
namespace {

namespace fs = std::filesystem;
using tensor::Shape;
using tensor::Tensor;

// Unwraps a result inside an expression. The check is EXPECT because a fatal gtest assertion needs
// a function returning void, so after a failure the code still goes on to take the value. The two
// overloads differ in the result type they accept: the tensor library's and this namespace's own.
template <class T>
T value_of(tensor::Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return std::move(r).value();
}
template <class T>
T value_of(Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return std::move(r).value();
}

// One generated tiny model directory: configuration, opened weights and the
// tokenizer.
struct Files {
  std::optional<model_maker::TempModel> dir;
  TTSConfig config;
  std::shared_ptr<const Tok> tok;

  // The option decides whether the generated checkpoint carries prefix sinks. Configuration and
  // tokenizer are read from the directory just created, so the directory has to be in place before
  // the two lines that follow it.
  static Files make(bool prefix_sinks) {
    Files f;
    model_maker::Options options;
    options.prefix_sinks = prefix_sinks;
    f.dir.emplace(value_of(model_maker::TempModel::create(options)));
    f.config = value_of(checkpoint::read_config(f.dir->dir() / "config.json"));
    f.tok = std::make_shared<const Tok>(value_of(Tok::open((f.dir->dir() / "tokenizer.json").string())));
    return f;
  }
  fs::path weights() const { return dir->dir() / "model.q8.gguf"; }
  // Calls load_weights on each use. A test that asks which tensors were read must therefore keep
  // one root and use it for both the load and the query, as a second call would hand it a
  // different path object.
  tensor::WeightPath root() const { return value_of(loader::load_weights(weights())); }
  // The configuration is a parameter so that a test can alter a copy and still load this
  // directory's weights and tokenizer.
  tensor::Result<TTSModel> load(const TTSConfig& c, tensor::DType kind = tensor::DType::kF32) const {
    return TTSModel::load(root(), tok, c, {}, kind);
  }
};

// A copy of the GGUF file `src` at `dst`. `edit` sees every stored tensor,
// may change its shape and values (then stored as f32) and returns the names
// to store it under: none drops it, several copy it.
using Edit = std::function<std::vector<std::string>(const std::string& name, Shape& shape,
                                                    std::vector<float>& values)>;
// Only tensors are handed to the writer; other header content is not passed on. The function
// returns void because it uses ASSERT, and a failure there ends this function but not the calling
// test, which then meets the missing file when it loads it.
void rewrite_weights(const fs::path& src, const fs::path& dst, const Edit& edit) {
  std::ifstream in(src, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  const tensor::gguf::Header h = value_of(tensor::gguf::parse(bytes));
  tensor::gguf::Writer w;
  for (const tensor::gguf::TensorInfo& t : h.tensors) {
    // Tensor offsets count from the start of the data section, not from the start of the file,
    // hence the sum of both.
    const uint8_t* data = bytes.data() + h.data_start + t.offset;
    std::vector<float> values(static_cast<size_t>(*t.shape.checked_numel()));
    ASSERT_TRUE(tensor::to_f32(t.type, data, values.data(), static_cast<int64_t>(values.size())).ok());
    Shape shape = t.shape;
    // Kept to tell an edited tensor from an untouched one, since the callback changes the values
    // in place.
    const std::vector<float> before = values;
    for (const std::string& name : edit(t.name, shape, values)) {
      // An untouched tensor is copied byte for byte in its stored type, so quantized weights do
      // not pass through a second conversion and outputs can be compared exactly. A change to
      // either shape or values selects the f32 form. A tensor holding NaN also takes that form,
      // because NaN compares unequal to itself.
      if (shape == t.shape && values == before) {
        ASSERT_TRUE(w.add_raw(name, t.type, t.shape, {data, static_cast<size_t>(t.nbytes)}).ok());
      } else {
        ASSERT_TRUE(w.add_f32(name, shape, values).ok());
      }
    }
  }
  ASSERT_TRUE(w.write(dst.string()).ok());
}

// Both models live for the whole suite, because generating them per test would repeat the same
// work. Tests get const access and copy a configuration before changing it; files they add to the
// directories need names of their own.
class TTSModelTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    plain_ = new Files(Files::make(false));
    sinks_ = new Files(Files::make(true));
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete sinks_;
  }
  static const Files& plain() { return *plain_; }
  static const Files& sinks() { return *sinks_; }

  static Files* plain_;
  static Files* sinks_;
};
Files* TTSModelTest::plain_ = nullptr;
Files* TTSModelTest::sinks_ = nullptr;

// ------------------------------------------------------------ loading

TEST_F(TTSModelTest, LoadsTheGeneratedModelAndFetchesEveryTensor) {
  // Runs the same checks on both checkpoints; comparing f with &sinks() gives the expected
  // presence of the two sinks, true for one pass and false for the other.
  for (const Files* f : {&plain(), &sinks()}) {
    const tensor::WeightPath root = f->root();
    auto model = TTSModel::load(root, f->tok, f->config, {}, tensor::DType::kQ8_0);
    ASSERT_TRUE(model.ok()) << model.error().to_string();
    EXPECT_TRUE(model->speaker_proj().has_value());
    EXPECT_EQ(model->speaker_sink().has_value(), f == &sinks());
    EXPECT_EQ(model->text_sink().has_value(), f == &sinks());
    EXPECT_EQ(model->lsd_decode_steps(), 2u);
    EXPECT_EQ(model->eos_threshold(), -4.0f);
    EXPECT_EQ(model->sample_rate(), 24000u);
    EXPECT_EQ(model->tokenizer(), f->tok.get());
    // Loading with kQ8_0 has to reach the layers: a linear layer that fell back to plain floats
    // would still work, so it is asked directly.
    EXPECT_TRUE(model->flow_lm().transformer().layers()[0].linear1().is_quantized());
    // The encoder is excused from the check; with it loaded as well nothing
    // at all is left unread.
    EXPECT_TRUE(loader::check_unused_tensors(root).ok());
    ASSERT_TRUE(CodecEnc::present(root, f->config));
    ASSERT_TRUE(CodecEnc::load(root, f->config).ok());
    // Reads are recorded per tensor in the store behind this root, so the list is taken after both
    // the model and the encoder have loaded. The one name left must stay the only one; a new
    // tensor in the generator that no loader reads would show up here.
    std::vector<std::string> unused = root.store().unused_names();
    EXPECT_EQ(unused, std::vector<std::string>{
                          "flow_lm.condition_provider.conditioners.speaker_wavs.learnt_padding"});
  }
  // The builder's end-of-speech override.
  TTSModel model = value_of(plain().load(plain().config));
  model.set_eos_threshold(-1.5f);
  EXPECT_EQ(model.eos_threshold(), -1.5f);
}

// The weights stay the same and hold both sinks with their dropped forms; the configuration alone
// decides which are loaded. The second half keeps the configuration and breaks the weights
// instead.
TEST_F(TTSModelTest, PrefixSinkRules) {
  const std::string speaker_sink = std::string(kSpeakerSinkPath) + ".sink";
  const std::string text_dropped = std::string(kTextSinkPath) + ".sink_dropped";
  struct Case {
    const char* what;
    std::map<std::string, PrefixSinkConfig> sinks;
    bool null_audio_empty;
    const char* error;  // nullptr: loads
    bool speaker, speaker_dropped, text, text_dropped;
  };
  // The flag inside each sink entry asks for the dropped form as well: {false} loads just the
  // sink, {true} loads both tensors. The last four values are the expected presence of speaker
  // sink, its dropped form, text sink and its dropped form.
  const Case cases[] = {
      {"none, null audio off", {}, false, nullptr, false, false, false, false},
      {"none, null audio on", {}, true, nullptr, false, false, false, false},
      {"speaker only", {{"speaker_wavs", {false}}}, true, nullptr, true, false, false, false},
      {"both, dropped",
       {{"speaker_wavs", {true}}, {"transcript_in_segment", {true}}},
       true,
       nullptr,
       true,
       true,
       true,
       true},
      {"needs null audio",
       {{"speaker_wavs", {false}}},
       false,
       "a checkpoint with prefix_sinks needs cfg_null_audio_empty: true",
       false,
       false,
       false,
       false},
      {"unknown key",
       {{"speaker_wavs", {false}}, {"zz \"sink\"", {false}}},
       true,
       "unsupported prefix sink \"zz \\\"sink\\\"\"",
       false,
       false,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TTSConfig config = sinks().config;
    config.prefix_sinks = c.sinks;
    config.cfg_null_audio_empty = c.null_audio_empty;
    // One root is held through the load, so that the refused cases can ask afterwards which
    // tensors were read.
    const tensor::WeightPath root = sinks().root();
    auto model = TTSModel::load(root, sinks().tok, config, {}, tensor::DType::kQ8_0);
    if (c.error != nullptr) {
      ASSERT_FALSE(model.ok());
      EXPECT_EQ(model.error().to_string(), c.error);
      // The sink was read before the configuration was refused.
      const std::vector<std::string> unused = root.store().unused_names();
      // Absence from the unused names means the tensor was fetched. This pins the order inside the
      // loader: moving the configuration checks ahead of the reads would fail here.
      EXPECT_EQ(std::find(unused.begin(), unused.end(), speaker_sink), unused.end());
      continue;
    }
    ASSERT_TRUE(model.ok()) << model.error().to_string();
    EXPECT_EQ(model->speaker_sink().has_value(), c.speaker);
    // The left operand guards the dereference, so a model without the sink yields false instead of
    // touching an empty optional.
    EXPECT_EQ(model->speaker_sink() && model->speaker_sink()->sink_dropped, c.speaker_dropped);
    EXPECT_EQ(model->text_sink().has_value(), c.text);
    EXPECT_EQ(model->text_sink() && model->text_sink()->sink_dropped, c.text_dropped);
    if (c.speaker) {
      // Asks the same root for the tensor with the shape the model expects, one position of width
      // 64, and compares the values exactly.
      const Tensor want = value_of(root.get(speaker_sink, {1, 1, 64}));
      EXPECT_EQ(model->speaker_sink()->sink.to_vector(), want.to_vector());
    }
  }

  // Weights lacking a dropped sink, or holding a sink of another shape.
  const fs::path missing = sinks().dir->dir() / "missing.gguf";
  rewrite_weights(sinks().weights(), missing, [](const std::string& name, Shape&, std::vector<float>&) {
    // An empty list of names drops the tensor. The other tensors come back under their own name
    // and are copied unchanged.
    if (name == "flow_lm.condition_provider.conditioners.transcript_in_segment.sink_dropped")
      return std::vector<std::string>{};
    return std::vector<std::string>{name};
  });
  const fs::path wide = sinks().dir->dir() / "wide.gguf";
  rewrite_weights(sinks().weights(), wide, [](const std::string& name, Shape& shape, std::vector<float>& v) {
    if (name == "flow_lm.condition_provider.conditioners.speaker_wavs.sink") {
      shape = Shape{1, 2, 64};
      // The value count has to match the new shape: 1 * 2 * 64 = 128. The first 64 values stay and
      // the added ones are 0.5.
      v.resize(128, 0.5f);
    }
    return std::vector<std::string>{name};
  });
  const std::pair<fs::path, std::string> broken[] = {
      {missing, "tensor '" + text_dropped + "' not found"},
      {wide, "shape mismatch for tensor '" + speaker_sink + "': expected [1, 1, 64], found [1, 2, 64]"},
  };
  // Opening either file succeeds, as value_of demands; the error has to come from the model load,
  // which names the tensor and, for a wrong shape, both shapes.
  for (const auto& [path, error] : broken) {
    auto model = TTSModel::load(value_of(loader::load_weights(path)), sinks().tok, sinks().config, {},
                                tensor::DType::kQ8_0);
    ASSERT_FALSE(model.ok());
    EXPECT_EQ(model.error().to_string(), error);
  }
}

// An explicit setting wins; without one, the presence of model_id picks the erf form and its
// absence the tanh form. The rule is checked in three places, the helper itself, the codec inside
// the model and the separately loaded encoder, since each could miss the default on its own.
TEST_F(TTSModelTest, CodecGeluDefault) {
  struct Case {
    bool model_id;
    std::optional<Gelu> configured;
    Gelu want;
  };
  const Case cases[] = {
      {true, std::nullopt, Gelu::kErf},
      {false, std::nullopt, Gelu::kTanh},
      {true, Gelu::kTanh, Gelu::kTanh},
      {false, Gelu::kErf, Gelu::kErf},
  };
  for (const Case& c : cases) {
    TTSConfig config = plain().config;
    // With model_id true the generated configuration's own id is left in place, so the case relies
    // on the generator writing one.
    if (!c.model_id) config.model_id.reset();
    config.codec.gelu = c.configured;
    EXPECT_EQ(with_gelu_default(config.codec, config).gelu, c.want);
    TTSModel model = value_of(plain().load(config));
    for (const StreamingTransformerLayer& layer : model.codec().transformer().transformer().layers())
      EXPECT_EQ(layer.gelu(), c.want);
    CodecEnc enc = value_of(CodecEnc::load(plain().root(), config));
    for (const StreamingTransformerLayer& layer : enc.encoder().transformer().transformer().layers())
      EXPECT_EQ(layer.gelu(), c.want);
  }
}

// Speaking from a ready voice embedding works without the projection, while encoding audio into
// such an embedding does not. The same root therefore loads as a model and is refused as an
// encoder.
TEST_F(TTSModelTest, SpeakerProjectionIsOptional) {
  const fs::path path = plain().dir->dir() / "no_proj.gguf";
  rewrite_weights(plain().weights(), path, [](const std::string& name, Shape&, std::vector<float>&) {
    if (name == "flow_lm.condition_provider.conditioners.speaker_wavs.output_proj.weight")
      return std::vector<std::string>{};
    return std::vector<std::string>{name};
  });
  const tensor::WeightPath root = value_of(loader::load_weights(path));
  TTSModel model = value_of(TTSModel::load(root, plain().tok, plain().config, {}));
  EXPECT_FALSE(model.speaker_proj().has_value());
  // Voice cloning needs it.
  auto enc = CodecEnc::load(root, plain().config);
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().to_string(),
            "checkpoint has a speaker encoder under `codec` but no speaker projection "
            "(`flow_lm.speaker_proj_weight`), which voice cloning needs. A GGUF written by an older "
            "`quantize --no-codec-encoder` dropped it: regenerate the GGUF from the safetensors checkpoint.");
}

// ------------------------------------------------------------ prompts

// The keys and values of positions [0, n) of every layer, flattened.
std::vector<float> kv_prefix(const TTSState& state, int64_t n) {
  std::vector<float> out;
  for (const LayerAttentionState& layer : state.transformer_state.layers()) {
    // Throws if a layer holds another kind of attention state, so these comparisons apply to the
    // streaming multi-head form alone.
    const auto& s = std::get<StreamingMHAState>(layer);
    for (const Tensor& buf : {s.k_buf(), s.v_buf()}) {
      // Axis 1 of both buffers is the position axis. The values are laid out layer by layer, keys
      // before values, so two results are comparable only when they were taken with the same n.
      const std::vector<float> v = value_of(buf.narrow(1, 0, n)).to_vector();
      out.insert(out.end(), v.begin(), v.end());
    }
  }
  return out;
}

// The number of positions fed so far, which the tests use to see whether a sink or an embedding
// was added.
uint64_t pos(const TTSState& s) { return s.transformer_state.pos(); }

// The first generated voice, cut to the wanted number of frames along axis 1. Zero frames gives an
// empty tensor that keeps its rank and width, which is how the tests pass a voice that contains
// nothing.
Tensor voice(const Files& f, int64_t frames) {
  const Tensor emb = value_of(loader::load_voice_emb(
      f.dir->dir() / "voices" / model_maker::kVoiceFiles[0].file, std::nullopt, nullptr));
  return value_of(emb.narrow(1, 0, frames));
}

// Checks how many positions a prompt takes and, where it takes exactly one, which embedding went
// in. Four models cover the fallbacks: both sink forms, sinks without dropped forms, sinks
// switched off in the configuration, and a checkpoint generated without sinks.
TEST_F(TTSModelTest, PromptPositions) {
  TTSConfig no_null_text = sinks().config;  // no sinks, no learnt padding
  no_null_text.prefix_sinks.clear();
  TTSConfig speaker_only = sinks().config;  // a speaker sink without its dropped form
  speaker_only.prefix_sinks = {{"speaker_wavs", {false}}, {"transcript_in_segment", {false}}};
  const TTSModel with_sinks = value_of(sinks().load(sinks().config));
  const TTSModel without = value_of(plain().load(plain().config));
  const TTSModel bare = value_of(sinks().load(no_null_text));
  const TTSModel undropped = value_of(sinks().load(speaker_only));
  const Tensor v4 = voice(plain(), 4), v0 = voice(plain(), 0);
  const TokenId ids[] = {5, 300, 301};

  using Prompt = std::function<tensor::Status(const TTSModel&, TTSState&)>;
  const Prompt audio4 = [&](const TTSModel& m, TTSState& s) { return m.prompt_audio(s, v4); };
  const Prompt audio0 = [&](const TTSModel& m, TTSState& s) { return m.prompt_audio(s, v0); };
  const Prompt no_voice = [](const TTSModel& m, TTSState& s) { return m.prompt_no_voice(s); };
  const Prompt text3 = [&](const TTSModel& m, TTSState& s) { return m.prompt_text(s, ids); };
  const Prompt text0 = [](const TTSModel& m, TTSState& s) { return m.prompt_text(s, {}); };
  const Prompt null_text = [](const TTSModel& m, TTSState& s) { return m.prompt_text_null(s); };
  // What a prompt should have fed, for the cases that feed one position.
  const Tensor speaker_dropped = *with_sinks.speaker_sink()->sink_dropped;
  const Tensor text_dropped = *with_sinks.text_sink()->sink_dropped;
  const Tensor text_sink = undropped.text_sink()->sink;
  const Tensor speaker_sink = undropped.speaker_sink()->sink;
  const Tensor padding = *without.flow_lm().conditioner().learnt_padding();

  struct Case {
    const char* what;
    const TTSModel* model;
    Prompt prompt;
    uint64_t positions;
    std::optional<Tensor> fed;  // the one position the prompt should feed
  };
  // A sink adds one position in front of real input: 4 voice frames become 5 and 3 tokens become
  // 4. With no input a single position remains, the dropped form if there is one, else the sink
  // itself. Without sinks, an empty voice feeds nothing, and null text falls back to the learnt
  // padding.
  const Case cases[] = {
      {"audio, no sink", &without, audio4, 4, {}},
      {"audio, sink", &with_sinks, audio4, 5, {}},
      {"empty audio, dropped sink", &with_sinks, audio0, 1, speaker_dropped},
      {"empty audio, sink", &undropped, audio0, 1, speaker_sink},
      {"empty audio, no sink", &without, audio0, 0, {}},
      {"no voice, dropped sink", &with_sinks, no_voice, 1, speaker_dropped},
      {"no voice, sink", &undropped, no_voice, 1, speaker_sink},
      {"no voice, no sink", &without, no_voice, 0, {}},
      {"text, no sink", &without, text3, 3, {}},
      {"text, sink", &with_sinks, text3, 4, {}},
      {"no text, dropped sink", &with_sinks, text0, 1, text_dropped},
      {"no text, sink", &undropped, text0, 1, text_sink},
      {"null text, dropped sink", &with_sinks, null_text, 1, text_dropped},
      {"null text, sink", &undropped, null_text, 1, text_sink},
      {"null text, learnt padding", &without, null_text, 1, padding},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TTSState state = value_of(c.model->init_flow_lm_state(1, 16));
    ASSERT_TRUE(c.prompt(*c.model, state).ok());
    EXPECT_EQ(pos(state), c.positions);
    if (c.fed) {
      // Builds the expected state by feeding the embedding straight to the backbone. The count
      // alone could not tell a sink from its dropped form, as both take one position; the cached
      // keys and values can.
      TTSState want = value_of(c.model->init_flow_lm_state(1, 16));
      // Zero latent frames, so that the backbone advances by the one given position and nothing
      // else.
      const Tensor no_latents = value_of(Tensor::zeros({1, 0, 16}));
      ASSERT_TRUE(c.model->run_backbone_and_increment(want, *c.fed, no_latents).ok());
      EXPECT_EQ(kv_prefix(state, 1), kv_prefix(want, 1));
    }
  }

  // No null text at all: nothing to feed when the configuration says so,
  // else an error; the state stays at 0 either way.
  TTSState state = value_of(bare.init_flow_lm_state(1, 16));
  auto refused = bare.prompt_text_null(state);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "Model does not support null text prompt");
  // The model is loaded again with this one flag changed. The state is still the one from the
  // refused call, so the final check on position 0 covers both the refusal and the accepted empty
  // prompt.
  no_null_text.cfg_null_text_empty = true;
  ASSERT_TRUE(value_of(sinks().load(no_null_text)).prompt_text_null(state).ok());
  EXPECT_EQ(pos(state), 0u);
}

TEST_F(TTSModelTest, PromptFailuresLeaveTheStateAlone) {
  const TTSModel with_sinks = value_of(sinks().load(sinks().config));
  const TTSModel without = value_of(plain().load(plain().config));
  // Two malformed voices: one has lost its batch axis, the other keeps rank 3 but has half the
  // expected width.
  const Tensor flat = value_of(voice(plain(), 4).reshape({4, 64}));
  const Tensor narrow = value_of(voice(plain(), 4).narrow(2, 0, 32));
  // The table has n_bins + 1 entries, so valid ids run from 0 to n_bins and this second id is the
  // first one past the end. With the 2769 entries named in the message, 2768 is accepted and 2769
  // is refused. The valid id before it makes sure that one good token does not get fed before the
  // bad one is noticed.
  const TokenId past[] = {1, static_cast<TokenId>(plain().config.flow_lm.n_bins + 1)};
  struct Case {
    const char* what;
    const TTSModel* model;
    std::function<tensor::Status(const TTSModel&, TTSState&)> prompt;
    std::string error;  // the message, or its start
  };
  const Case cases[] = {
      {"2-D voice, sink", &with_sinks,
       [&](const TTSModel& m, TTSState& s) { return m.prompt_audio(s, flat); },
       "unexpected rank, expected 3, got 2 ([4, 64])"},
      {"2-D voice, no sink", &without,
       [&](const TTSModel& m, TTSState& s) { return m.prompt_audio(s, flat); }, "cat: "},
      {"narrow voice", &without, [&](const TTSModel& m, TTSState& s) { return m.prompt_audio(s, narrow); },
       "cat: "},
      {"id past the table", &without, [&](const TTSModel& m, TTSState& s) { return m.prompt_text(s, past); },
       "token id 2769 is past this checkpoint's 2769-entry embedding table: the tokenizer.json does not "
       "belong "
       "to this checkpoint"},
  };
  // Each state is primed before the failing call, so there is something to damage: two tokens give
  // position 2, or 3 with the text sink in front.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TTSState state = value_of(c.model->init_flow_lm_state(1, 16));
    ASSERT_TRUE(c.model->prompt_text(state, std::vector<TokenId>{7, 8}).ok());
    // Takes all 16 positions of the budget, not just the filled ones. A prompt that wrote keys or
    // values and then failed before advancing the counter would otherwise go unnoticed.
    const std::vector<float> before = kv_prefix(state, 16);
    auto s = c.prompt(*c.model, state);
    ASSERT_FALSE(s.ok());
    // Compares as many characters as the case lists, so "cat: " matches on the operation's name
    // and leaves the rest of its message free.
    EXPECT_EQ(s.error().to_string().substr(0, c.error.size()), c.error);
    EXPECT_EQ(pos(state), (c.model == &with_sinks ? 3u : 2u));
    EXPECT_EQ(kv_prefix(state, 16), before);
  }
  // Past the sequence budget: the transformer refuses.
  TTSState small = value_of(without.init_flow_lm_state(1, 3));
  // The budget is 3 positions and the voice has 4 frames, with no sink involved.
  EXPECT_FALSE(without.prompt_audio(small, voice(plain(), 4)).ok());
}

// One voice prompt can serve several texts only if a copied state is independent of its source.
// Each round extends a copy and checks that the source kept both its counter and its cached
// values.
TEST_F(TTSModelTest, CopiesOfAPrimedStateKeepItsPositions) {
  const TTSModel model = value_of(sinks().load(sinks().config));
  TTSState primed = value_of(model.init_flow_lm_state(1, 32));
  ASSERT_TRUE(model.prompt_audio(primed, voice(sinks(), 5)).ok());
  const uint64_t p = pos(primed);
  // Five voice frames plus the speaker sink.
  ASSERT_EQ(p, 6u);
  const std::vector<float> before = kv_prefix(primed, static_cast<int64_t>(p));
  const TokenId ids[] = {10, 11, 12, 13};
  std::vector<float> first_run;
  for (int round = 0; round < 2; ++round) {
    // The copy ends with the round, so the second round also shows that nothing left over from the
    // first copy leaks into the next.
    TTSState copy = primed;
    ASSERT_TRUE(model.prompt_text(copy, ids).ok());
    // Four tokens plus the text sink on top of 6 positions make 11, the count used in the final
    // comparison too.
    EXPECT_EQ(pos(copy), p + 4 + 1);
    EXPECT_EQ(pos(primed), p);
    EXPECT_EQ(kv_prefix(primed, static_cast<int64_t>(p)), before);
    // A second copy, started after the first one was dropped, writes the same.
    const std::vector<float> written = kv_prefix(copy, static_cast<int64_t>(pos(copy)));
    if (round == 0)
      first_run = written;
    else
      EXPECT_EQ(written, first_run);
  }
  // A condition on the state changes nothing that a prompt writes.
  TTSState conditioned = value_of(model.init_flow_lm_state(1, 32));
  conditioned.condition = value_of(Tensor::full({1, 1, 64}, 3.0f));
  TTSState plain_state = value_of(model.init_flow_lm_state(1, 32));
  for (TTSState* s : {&conditioned, &plain_state}) {
    ASSERT_TRUE(model.prompt_audio(*s, voice(sinks(), 5)).ok());
    ASSERT_TRUE(model.prompt_text(*s, ids).ok());
  }
  EXPECT_EQ(kv_prefix(conditioned, 11), kv_prefix(plain_state, 11));
}

// ------------------------------------------------------------ generation

NormalRng rng_of(uint64_t seed, float temperature = 0.3f) {
  // The tests depend on equal seeds giving equal draws: two runs are compared by giving each its
  // own generator with the same seed, not by sharing one, which would have moved on after the
  // first run.
  return value_of(NormalRng::create(seed, temperature));
}

// A state primed with the first voice and a few words.
TTSState primed(const TTSModel& model, const Files& f, bool text = true) {
  TTSState state = value_of(model.init_flow_lm_state(1, 64));
  EXPECT_TRUE(model.prompt_audio(state, voice(f, 6)).ok());
  // The null text variant serves as the unconditioned branch for guidance. It takes a different
  // number of positions than real text, so callers track the two states' positions separately.
  if (text) {
    EXPECT_TRUE(model.prompt_text(state, value_of(f.tok->encode("Hello there."))).ok());
  } else {
    EXPECT_TRUE(model.prompt_text_null(state).ok());
  }
  return state;
}

// Each comparison starts from fresh copies of the two primed states and a generator of its own, so
// differences come from the call under test and not from earlier steps.
TEST_F(TTSModelTest, GenerationStepsAndGuidance) {
  const TTSModel model = value_of(plain().load(plain().config));
  const TTSState cond = primed(model, plain());
  const TTSState null = primed(model, plain(), false);
  const uint64_t p = pos(cond), pn = pos(null);

  // The first frame of a chunk starts from the start embedding.
  TTSState a = cond, b = cond;
  NormalRng ra = rng_of(7), rb = rng_of(7);
  // The start embedding is shaped as one latent frame, [1, 1, 16]. Passing it explicitly has to
  // match passing no previous latent, in the latent as well as in the end-of-speech logits.
  const Tensor bos = value_of(model.flow_lm().bos_emb().reshape({1, 1, 16}));
  const LatentSample first = value_of(model.generate_step_parts(a, std::nullopt, ra));
  const LatentSample same = value_of(model.generate_step_parts(b, bos, rb));
  EXPECT_EQ(first.latent.shape(), (Shape{1, 1, 16}));
  EXPECT_EQ(first.latent.to_vector(), same.latent.to_vector());
  EXPECT_EQ(first.eos_logits.to_vector(), same.eos_logits.to_vector());
  EXPECT_EQ(pos(a), p + 1);
  // The next one takes the previous latent as it is.
  const LatentSample second = value_of(model.generate_step_parts(a, first.latent, ra));
  EXPECT_EQ(pos(a), p + 2);
  EXPECT_NE(second.latent.to_vector(), first.latent.to_vector());
  // Compares data pointers, not values: the latent is passed through to the codec side without a
  // copy.
  EXPECT_EQ(model.latent_for_codec(second.latent).data(), second.latent.data());

  // Coefficient 1 follows the conditioned branch, 0 the null branch; both
  // states advance either way.
  TTSState c1 = cond, n1 = null, c0 = cond, n0 = null, solo_c = cond, solo_n = null;
  // Four generators with one seed, so that the guided and the single-branch runs draw the same
  // noise.
  NormalRng r1 = rng_of(9), r0 = rng_of(9), rc = rng_of(9), rn = rng_of(9);
  const LatentFrame g1 = value_of(model.generate_step_cfg(c1, n1, std::nullopt, 1.0f, r1));
  const LatentFrame g0 = value_of(model.generate_step_cfg(c0, n0, std::nullopt, 0.0f, r0));
  const LatentSample on_cond = value_of(model.generate_step_parts(solo_c, std::nullopt, rc));
  const LatentSample on_null = value_of(model.generate_step_parts(solo_n, std::nullopt, rn));
  EXPECT_EQ(pos(c1), p + 1);
  EXPECT_EQ(pos(n1), pn + 1);
  const std::vector<float> got = g1.latent.to_vector(), want = on_cond.latent.to_vector();
  ASSERT_EQ(got.size(), want.size());
  // Coefficient 1 gets a small tolerance while coefficient 0 is compared exactly. In float
  // arithmetic a blend such as null + 1 * (cond - null) can round slightly away from cond, whereas
  // a zero coefficient leaves null untouched.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4f) << i;
  EXPECT_EQ(g0.latent.to_vector(), on_null.latent.to_vector());

  // End of speech needs the first logit strictly above the threshold.
  const float logit = on_null.eos_logits.to_vector()[0];
  // The threshold is first the logit itself, which must not end speech, then the next float below
  // it, which must. Using the null branch's logit fits the coefficient 0 in the call, and
  // repeating seed and start states reproduces that logit.
  for (const auto& [threshold, end] : {std::pair{logit, false}, {std::nextafter(logit, -INFINITY), true}}) {
    // The threshold is set on a copy, as the model under test is const.
    TTSModel m = model;
    m.set_eos_threshold(threshold);
    TTSState c = cond, n = null;
    NormalRng r = rng_of(9);
    EXPECT_EQ(value_of(m.generate_step_cfg(c, n, std::nullopt, 0.0f, r)).end_of_speech, end) << threshold;
  }
}

// Zero latents make the denormalization visible: any scale applied to them drops out and the mean
// is what remains. The expected samples are built from that mean by hand, through the quantizer
// and the codec.
TEST_F(TTSModelTest, DecodingZeroLatentsFeedsTheMeanLatent) {
  const TTSModel model = value_of(plain().load(plain().config));
  CodecDecoderState state = value_of(model.codec().init_state(1, 0));
  const Tensor pcm = value_of(model.decode_latent(value_of(Tensor::zeros({1, 3, 16})), state));
  // Each latent frame decodes to 1920 samples, so 3 frames give 5760.
  EXPECT_EQ(pcm.shape(), (Shape{1, 1, 3 * 1920}));

  // The codec side wants channels before frames, so the 16 means are laid out as [1, 16, 1] and
  // repeated over 3 frames, while the latents above had frames first.
  const Tensor mean =
      value_of(value_of(model.flow_lm().emb_mean().reshape({1, 16, 1})).broadcast_to({1, 16, 3}));
  const Tensor projected = value_of(model.codec().quantizer().forward(mean));
  // Decoding advances its state, so the reference needs a new one to start from the same point.
  CodecDecoderState fresh = value_of(model.codec().init_state(1, 0));
  EXPECT_EQ(pcm.to_vector(), value_of(model.codec().decode_from_latent_step(fresh, projected)).to_vector());
}

// A chunk the way a generation speaks it: stepped until end of speech and a
// few frames more, then decoded.
struct Spoken {
  uint64_t tokens = 0, eos_frame = 0, frames = 0;
  std::vector<float> pcm;
};
Spoken speak(const TTSModel& model, const Files& f, const std::string& text, uint64_t seed) {
  Spoken out;
  const std::vector<TokenId> ids = value_of(f.tok->encode(text));
  out.tokens = ids.size();
  // A cap in case end of speech does not come: time for 3 tokens a second plus 2 seconds, at 12.5
  // frames a second (24000 / 1920). Six tokens allow 12.5 * (6 / 3 + 2) = 50 frames. Even with no
  // tokens the cap is 25, so there is a frame to decode.
  const uint64_t max_frames =
      static_cast<uint64_t>(std::ceil(12.5 * (static_cast<double>(ids.size()) / 3 + 2)));
  TTSState state = value_of(model.init_flow_lm_state(1, 256));
  EXPECT_TRUE(model.prompt_audio(state, voice(f, 6)).ok());
  EXPECT_TRUE(model.prompt_text(state, ids).ok());
  NormalRng rng = rng_of(seed);
  std::vector<Tensor> frames;
  std::optional<Tensor> prev;
  std::optional<uint64_t> end;
  while (frames.size() < max_frames && (!end || frames.size() < *end)) {
    LatentSample s = value_of(model.generate_step_parts(state, prev, rng));
    // Only the first detection counts; later frames can cross the threshold again without moving
    // the end.
    if (!end && is_end_of_speech(s.eos_logits, model.eos_threshold())) {
      out.eos_frame = frames.size();
      // The frame at hand is not stored yet, hence the + 1. If it is frame 10, a text under 5
      // tokens ends at 14 frames, three after it, and a longer one at 12, one after it.
      end = frames.size() + 1 + (ids.size() < 5 ? 3 : 1);
    }
    frames.push_back(model.latent_for_codec(s.latent));
    // The model's own latent goes back in as the next input; the codec's version is kept apart in
    // frames.
    prev = s.latent;
  }
  EXPECT_TRUE(end.has_value()) << "no end of speech in " << max_frames << " frames";
  out.frames = frames.size();
  CodecDecoderState codec = value_of(model.codec().init_state(1, 0));
  // Axis 1 is the frame axis. The chunk is decoded in one call from a fresh codec state, giving
  // 1920 samples for each collected frame.
  out.pcm = value_of(model.decode_latent(value_of(tensor::ops::cat(frames, 1)), codec)).to_vector();
  return out;
}

TEST_F(TTSModelTest, SpeaksAChunkAndEndsOnItsOwn) {
  const TTSModel model = value_of(plain().load(plain().config, tensor::DType::kQ8_0));
  for (const char* text :
       {"Hello there.", "Please remember the meeting about the new project tomorrow morning."}) {
    SCOPED_TRACE(text);
    const Spoken s = speak(model, plain(), text, 4242424242424242ull);
    // About kFramesPerToken frames per token.
    EXPECT_GE(s.eos_frame, 2 * s.tokens);
    EXPECT_LE(s.eos_frame, 5 * s.tokens);
    ASSERT_EQ(s.pcm.size(), s.frames * 1920);
    // The peak must be above zero, which rules out silence, and below 4, which catches output that
    // has blown up without reaching infinity. Each sample is checked for NaN first, since std::max
    // would hide one.
    float peak = 0;
    for (float x : s.pcm) {
      ASSERT_TRUE(std::isfinite(x));
      peak = std::max(peak, std::fabs(x));
    }
    EXPECT_GT(peak, 0.0f);
    EXPECT_LT(peak, 4.0f);
    // The same seed speaks the same samples.
    EXPECT_EQ(speak(model, plain(), text, 4242424242424242ull).pcm, s.pcm);
  }
}

// ------------------------------------------------------------ voice encoder

Tensor tone(int64_t n, float amplitude) {
  std::vector<float> v(static_cast<size_t>(n));
  // A sine that advances 0.05 radians per sample. Amplitude 0 makes it silence of the same length,
  // which the encoder test uses.
  for (int64_t i = 0; i < n; ++i) v[i] = amplitude * std::sin(0.05f * static_cast<float>(i));
  return value_of(Tensor::from_data({1, 1, n}, v));
}

// Covers encoding itself, then the layout where the speaker encoder has its own prefix in the
// checkpoint.
TEST_F(TTSModelTest, VoiceEncoder) {
  const CodecEnc enc = value_of(CodecEnc::load(plain().root(), plain().config));
  const Tensor once = value_of(enc.encode_audio(tone(5000, 0.5f)));
  // 5000 / 1920 is about 2.6, so the last, partly filled frame is kept and the count rounds up to
  // 3.
  EXPECT_EQ(once.shape(), (Shape{1, 3, 64}));  // 5000 samples: three frames of 1920
  EXPECT_EQ(value_of(enc.encode_audio(tone(5000, 0.5f))).to_vector(), once.to_vector());
  for (float x : once.to_vector()) ASSERT_TRUE(std::isfinite(x));
  EXPECT_EQ(value_of(enc.encode_audio(tone(5000, 0.0f))).shape(), once.shape());
  // Audio without the channel axis is refused, even though it holds the same number of samples.
  EXPECT_FALSE(enc.encode_audio(value_of(Tensor::zeros({1, 5000}))).ok());
  // An encoded voice primes a state like a voice file.
  const TTSModel model = value_of(plain().load(plain().config));
  TTSState state = value_of(model.init_flow_lm_state(1, 16));
  ASSERT_TRUE(model.prompt_audio(state, once).ok());
  // Three frames and no sink, as this checkpoint was generated without one.
  EXPECT_EQ(pos(state), 3u);

  // A separate speaker codec: its own prefix and record. The encoder's
  // tensors move to "speaker_codec"; once more without the projection.
  const fs::path moved = plain().dir->dir() / "speaker_codec.gguf";
  const fs::path dropped = plain().dir->dir() / "speaker_codec_no_proj.gguf";
  for (const fs::path& path : {moved, dropped}) {
    rewrite_weights(plain().weights(), path, [&](const std::string& name, Shape&, std::vector<float>&) {
      // rfind with position 0 tests for a leading match. Adding "speaker_" turns
      // codec.model.encoder into speaker_codec.model.encoder, which is the prefix set in the
      // configuration below; decoder tensors keep their names.
      if (name.rfind("codec.model.encoder", 0) == 0 || name.rfind("codec.model.downsample", 0) == 0)
        return std::vector<std::string>{"speaker_" + name};
      if (path == dropped && name.find("speaker_wavs.output_proj") != std::string::npos)
        return std::vector<std::string>{};
      return std::vector<std::string>{name};
    });
  }
  TTSConfig config = plain().config;
  // The record is a copy of the main codec's, so the moved encoder is built just as before.
  config.speaker_codec = SpeakerCodecConfig{"speaker_codec", config.codec};
  const tensor::WeightPath root = value_of(loader::load_weights(moved));
  // With the unchanged configuration the encoder is looked for under its old prefix, where the
  // rewritten file no longer has it.
  EXPECT_FALSE(CodecEnc::present(root, plain().config));
  ASSERT_TRUE(CodecEnc::present(root, config));
  const CodecEnc speaker = value_of(CodecEnc::load(root, config));
  // The rewrite copied the tensors raw, so the result must match the first encoding exactly.
  EXPECT_EQ(value_of(speaker.encode_audio(tone(5000, 0.5f))).to_vector(), once.to_vector());
  auto no_proj = CodecEnc::load(value_of(loader::load_weights(dropped)), config);
  ASSERT_FALSE(no_proj.ok());
  // 58 is the length of the expected text; the two have to change together.
  EXPECT_EQ(no_proj.error().to_string().substr(0, 58),
            "checkpoint has a speaker encoder under `speaker_codec` but");
}

}  // namespace
}  // namespace vask
