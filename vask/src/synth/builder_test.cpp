/*
 * Checks the builder against a small generated model that the whole suite shares. Most of the
 * build tests start from hosts(), a complete working setup, and change one setting, so a
 * difference in the result can be traced to that setting. Failure tests compare error kinds and
 * messages, and pair two faults where they want to show which check runs first. Variants of the
 * weights are written by rewrite_weights into the shared model folder under names of their own,
 * which keeps the original file usable for the other tests.
 */
#include "vask/src/synth/builder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tensor/gguf.h"
#include "tensor/quant.h"
#include "tools/make_model/model_maker.h"
#include "vask/src/checkpoint.h"
#include "vask/src/loader.h"
#include "vask/src/synth/synthesizer.h"
#include "vask/src/synth/synthesizer_test_util.h"
#include "vask/src/tok.h"

namespace vask::synth {
namespace {

namespace fs = std::filesystem;
using tensor::Shape;

using testutil::value_of;

constexpr std::string_view kNoTokenizer =
    "no tokenizer available: no `tokenizer.json` was found beside the checkpoint, and none was "
    "passed to SynthBuilder::tokenizer or SynthBuilder::tokenizer_file.";

// A copy of the GGUF file `src` at `dst`, keeping the tensors `keep`
// accepts, plus `extra` f32 tensors (name, shape, value).
struct Extra {
  std::string name;
  Shape shape;
  float value;
};
// Copies tensor bytes as they are stored, so quantized tensors keep their type and are not
// converted. The ASSERT macros return from this helper only; the calling test goes on after a
// failure here.
void rewrite_weights(const fs::path& src, const fs::path& dst,
                     const std::function<bool(const std::string&)>& keep, const std::vector<Extra>& extra = {}) {
  std::ifstream in(src, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  const tensor::gguf::Header h = value_of(tensor::gguf::parse(bytes));
  tensor::gguf::Writer w;
  for (const tensor::gguf::TensorInfo& t : h.tensors) {
    if (!keep(t.name)) continue;
    // A tensor's offset counts from the start of the data section, not from the start of the file,
    // hence the added data_start.
    const uint8_t* data = bytes.data() + h.data_start + t.offset;
    ASSERT_TRUE(w.add_raw(t.name, t.type, t.shape, {data, static_cast<size_t>(t.nbytes)}).ok());
  }
  for (const Extra& e : extra) {
    // Fills the whole tensor with one value: Shape{32, 5} with 0.25 gives 160 floats of 0.25.
    const std::vector<float> values(static_cast<size_t>(*e.shape.checked_numel()), e.value);
    ASSERT_TRUE(w.add_f32(e.name, e.shape, values).ok());
  }
  ASSERT_TRUE(w.write(dst.string()).ok());
}

// Holds the model folder, created once before the first test and deleted after the last, so a test
// must not alter the files that others read.
class SynthBuilderTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { model_ = new model_maker::TempModel(value_of(model_maker::TempModel::create())); }
  static void TearDownTestSuite() { delete model_; }

  static fs::path dir() { return model_->dir(); }
  static fs::path weights() { return dir() / "model.q8.gguf"; }
  static fs::path voice_file(std::string_view name) {
    for (const model_maker::VoiceFile& v : model_maker::kVoiceFiles) {
      if (v.name == name) return dir() / "voices" / v.file;
    }
    // An unknown name gives an empty path, which shows up only later, when the file is opened.
    return {};
  }
  // Reads the file anew on each call, so a test can add voices to its copy without touching
  // another test.
  static TTSConfig config() { return value_of(checkpoint::read_config(dir() / "config.json")); }

  // A builder as the C interface makes it, for `weights_file`.
  static SynthBuilder hosts(const fs::path& weights_file = weights(), TTSConfig c = config()) {
    // The builder holds a unique_ptr and cannot be copied; it is moved out on return. The result
    // is an rvalue, which lets tests write hosts().build() without std::move.
    SynthBuilder b(std::move(c), weights_file, preprocess::Lang::kEn);
    b.tokenizer_file(dir() / "tokenizer.json").voice("Arvelle");
    b.device = DeviceKind::kCpu;
    b.quant = Quant::kQ8_0;
    for (const model_maker::VoiceFile& v : model_maker::kVoiceFiles) b.add_voice(std::string(v.name), voice_file(v.name));
    return b;
  }

  static std::vector<float> say(const SynthApi& synth, std::string_view text) {
    return value_of(synth.say_with(text, SpeechOptions{})).to_vector();
  }

  static model_maker::TempModel* model_;
};
model_maker::TempModel* SynthBuilderTest::model_ = nullptr;

TEST_F(SynthBuilderTest, DefaultsAndSetters) {
  SynthBuilder b(config(), "weights.gguf", preprocess::Lang::kFr);
  EXPECT_EQ(b.checkpoint(), fs::path("weights.gguf"));
  EXPECT_FALSE(b.has_tokenizer());
  EXPECT_FALSE(b.tokenizer_path());
  EXPECT_FALSE(b.default_voice());
  EXPECT_TRUE(b.added_voices().empty());
  EXPECT_TRUE(b.modules.empty());
  EXPECT_TRUE(b.conditions.empty());
  EXPECT_EQ(b.seed, 4242424242424242u);
  EXPECT_EQ(b.max_tokens, 50u);
  EXPECT_EQ(b.temperature, 0.3f);
  EXPECT_FALSE(b.cfg_coef);
  EXPECT_FALSE(b.eos_threshold);
  EXPECT_EQ(b.normalize.rewrites, 0x7Fu);
  EXPECT_EQ(b.normalize.lang, preprocess::Lang::kFr);
  EXPECT_FALSE(b.codec_q8);
  EXPECT_EQ(b.device, DeviceKind::kAuto);
  EXPECT_EQ(b.quant, Quant::kF32);

  // A repeated voice or tokenizer_file replaces the earlier value, while a repeated add_voice
  // appends: both "X" entries stay in the queue.
  b.voice("A").voice("B").tokenizer_file("one.json").tokenizer_file("two.json");
  b.add_voice("X", "1.safetensors").add_voice("X", "2.safetensors");
  EXPECT_EQ(b.default_voice(), "B");
  EXPECT_EQ(b.tokenizer_path(), fs::path("two.json"));
  ASSERT_EQ(b.added_voices().size(), 2u);
  EXPECT_EQ(b.added_voices()[1], std::make_pair(std::string("X"), fs::path("2.safetensors")));
}

TEST_F(SynthBuilderTest, TakeTokenizer) {
  SynthBuilder none(config(), weights(), preprocess::Lang::kEn);
  auto missing = none.take_tokenizer();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), Error::Kind::kUnsupported);
  EXPECT_EQ(missing.error().to_string(), kNoTokenizer);
  EXPECT_EQ(kNoTokenizer.size(), 156u);

  // The object wins over the file, and is moved out; then the file is used.
  SynthBuilder both(config(), weights(), preprocess::Lang::kEn);
  auto tok = std::make_unique<Tok>(value_of(Tok::open((dir() / "tokenizer.json").string())));
  // Kept before the move so that the test can compare identity and not just success.
  const Tokenizer* object = tok.get();
  // The path names a file that does not exist. Taking the tokenizer succeeds only if the object is
  // preferred and the file is never opened.
  both.tokenizer_file(dir() / "absent.json").tokenizer(std::move(tok));
  EXPECT_EQ(value_of(both.take_tokenizer()).get(), object);
  EXPECT_FALSE(both.has_tokenizer());
  // The object is gone by now, so this second call tries the file and fails with its name in the
  // message. The stored path survives the failure.
  auto absent = both.take_tokenizer();
  ASSERT_FALSE(absent.ok());
  EXPECT_NE(absent.error().to_string().find("absent.json"), std::string::npos) << absent.error().to_string();
  EXPECT_EQ(both.tokenizer_path(), dir() / "absent.json");
}

TEST_F(SynthBuilderTest, DevicesAndKinds) {
  struct Case {
    DeviceKind device;
    Quant quant;
    std::string error;  // empty: accepted
  };
  const std::string cuda = "device 'cuda' is not available in this build; available devices: cpu";
  // The two CUDA groups pin the order of the checks: f32 and q8_0 are allowed on CUDA and fail
  // only for the build, while q8_1 is refused for the pair itself.
  const Case cases[] = {
      {DeviceKind::kCpu, Quant::kF32, ""},
      {DeviceKind::kCpu, Quant::kQ4K, ""},
      {DeviceKind::kCuda, Quant::kF32, cuda},
      {DeviceKind::kCuda, Quant::kQ8_0, cuda},
      {DeviceKind::kCuda, Quant::kQ8_1,
       "quantization (q8_1) runs on the CPU, and q8_0 on CUDA too, but the selected device is Cuda"},
      {DeviceKind::kMetal, Quant::kQ4K,
       "quantization (q4k) runs on the CPU, and q8_0 on CUDA too, but the selected device is Metal"},
      {DeviceKind::kMetal, Quant::kF32, "device 'metal' is not available in this build; available devices: cpu"},
      {DeviceKind::kVulkan, Quant::kF32,
       "device 'vulkan' is not available in this build; available devices: cpu"},
      {DeviceKind::kVulkan, Quant::kQ8_0,
       "quantization (q8_0) runs on the CPU, and q8_0 on CUDA too, but the selected device is Vulkan"},
  };
  for (const Case& c : cases) {
    const Status s = check_device(c.quant, c.device);
    EXPECT_EQ(s.ok(), c.error.empty()) << c.error;
    if (!s.ok()) {
      EXPECT_EQ(s.error().kind(), Error::Kind::kUnsupported);
      EXPECT_EQ(s.error().to_string(), c.error);
    }
  }
  // The build checks the device before it touches any file.
  SynthBuilder b(config(), dir() / "absent.gguf", preprocess::Lang::kEn);
  // The weights path is absent as well, so getting the CUDA message instead of NotFound proves the
  // order.
  b.device = DeviceKind::kCuda;
  auto built = std::move(b).build();
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().to_string(), cuda);
}

TEST_F(SynthBuilderTest, FailuresInOrder) {
  // A folder is no weights file.
  auto folder = hosts(dir()).build();
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().kind(), Error::Kind::kNotFound);
  EXPECT_EQ(folder.error().to_string(), "weights file not found: " + dir().string());

  // The tokenizer is looked for before the weights are opened.
  const fs::path garbage = dir() / "garbage.gguf";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // build reads it.
  std::ofstream(garbage) << "not a model";
  // Two faults at once, no tokenizer and unreadable weights: the tokenizer error has to win. The
  // next build has a tokenizer and so gets as far as the weights.
  auto no_tokenizer = SynthBuilder(config(), garbage, preprocess::Lang::kEn).build();
  ASSERT_FALSE(no_tokenizer.ok());
  EXPECT_EQ(no_tokenizer.error().to_string(), kNoTokenizer);
  auto bad_weights = hosts(garbage).build();
  ASSERT_FALSE(bad_weights.ok());
  EXPECT_EQ(bad_weights.error().kind(), Error::Kind::kTensorLibrary) << bad_weights.error().to_string();

  // A tensor nobody reads.
  const fs::path extra = dir() / "extra.gguf";
  // Keeps every original tensor, so the added one is the only possible cause of the failure.
  rewrite_weights(weights(), extra, [](const std::string&) { return true; }, {{"flow_lm.stray", Shape{2}, 1.0f}});
  auto unused = hosts(extra).build();
  ASSERT_FALSE(unused.ok());
  EXPECT_EQ(unused.error().to_string(), "1 unused tensors [\"flow_lm.stray\"]");

  // Queued voices: the first failure ends the build; the default voice must
  // end up registered.
  SynthBuilder second_missing = hosts();
  // "Extra" points at a good file and "Gone" at a missing one, so the error must come from the
  // second entry.
  second_missing.add_voice("Extra", voice_file("Tovin")).add_voice("Gone", dir() / "voices" / "gone.safetensors");
  auto gone = std::move(second_missing).build();
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().to_string().find("gone.safetensors"), std::string::npos) << gone.error().to_string();

  SynthBuilder nobody(config(), weights(), preprocess::Lang::kEn);
  nobody.tokenizer_file(dir() / "tokenizer.json").voice("Nobody");
  // Queued as Tovin, Arvelle but listed as Arvelle, Tovin in the message: the names come back
  // sorted, not in queue order.
  nobody.add_voice("Tovin", voice_file("Tovin")).add_voice("Arvelle", voice_file("Arvelle"));
  auto unknown = std::move(nobody).build();
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind(), Error::Kind::kUnknownVoice);
  EXPECT_EQ(unknown.error().to_string(), "no voice 'Nobody' is registered; this model has Arvelle, Tovin");
}

TEST_F(SynthBuilderTest, HostSettingsSpeakWithSixVoices) {
  Synth synth = value_of(hosts().build());
  EXPECT_EQ(synth->voices(), (std::vector<std::string>{"Arvelle", "Dorrick", "Halvin", "Linnow", "Quessa", "Tovin"}));
  EXPECT_EQ(synth->default_voice(), "Arvelle");
  EXPECT_EQ(synth->quant(), Quant::kQ8_0);
  EXPECT_EQ(synth->sample_rate(), 24000u);
  EXPECT_TRUE(synth->supports_voice_cloning());
  // The defaults are read from the concrete SynthOf. hosts() leaves these fields alone, so the
  // builder's initial values must arrive unchanged.
  const auto& defaults = dynamic_cast<const SynthOf&>(*synth).defaults();
  EXPECT_EQ(defaults.seed, 4242424242424242u);
  EXPECT_EQ(defaults.max_tokens, 50u);
  EXPECT_EQ(defaults.temperature, 0.3f);
  EXPECT_FALSE(defaults.cfg_coef);
  EXPECT_TRUE(defaults.modules.empty());
  EXPECT_EQ(synth->normalization().rewrites, 0x7Fu);

  // Auto is the CPU: the same samples, and the default voice is Arvelle.
  SynthBuilder automatic = hosts();
  automatic.device = DeviceKind::kAuto;
  Synth other = value_of(std::move(automatic).build());
  // Comparing samples exactly works because both synthesizers use the same default seed, voice and
  // settings.
  const std::vector<float> a = say(*synth, "Good morning.");
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(say(*other, "Good morning."), a);
  SpeechOptions arvelle;
  arvelle.voice = "Arvelle";
  EXPECT_EQ(value_of(other->say_with("Good morning.", arvelle)), a);
}

TEST_F(SynthBuilderTest, EndOfSpeechOverride) {
  const std::string text = "One two three.";
  // The temporary synthesizer lives until the end of the full expression, so the reference passed
  // to say stays valid while it speaks.
  const size_t plain = say(*value_of(hosts().build()), text).size();
  SynthBuilder early = hosts();
  early.eos_threshold = -1e30f;  // every frame is past the threshold
  SynthBuilder never = hosts();
  never.eos_threshold = 1e30f;  // no frame is: the chunk runs to its frame limit
  const size_t short_len = say(*value_of(std::move(early).build()), text).size();
  const size_t long_len = say(*value_of(std::move(never).build()), text).size();
  // Strict comparisons on both sides: an override that was ignored would give the plain length and
  // fail.
  EXPECT_LT(short_len, plain);
  EXPECT_GT(long_len, plain);
}

TEST_F(SynthBuilderTest, CodecOnInt8Layers) {
  // The same frames, decoded by the int8 codec: as long, not the same.
  const std::vector<float> plain = say(*value_of(hosts().build()), "Good morning.");
  SynthBuilder q8 = hosts();
  q8.codec_q8 = true;
  const std::vector<float> int8 = say(*value_of(std::move(q8).build()), "Good morning.");
  EXPECT_EQ(int8.size(), plain.size());
  // Guards against a flag that has no effect, since identical samples would pass the length check
  // alone.
  EXPECT_NE(int8, plain);
}

TEST_F(SynthBuilderTest, VoicesFromEveryWhere) {
  // A later queued voice of the same name wins.
  SynthBuilder twice = hosts();
  // hosts() has already queued Arvelle with its own file, so this is the second entry of that
  // name.
  twice.add_voice("Arvelle", voice_file("Halvin"));
  Synth synth = value_of(std::move(twice).build());
  const Voice* v = dynamic_cast<const SynthOf&>(*synth).find_voice("Arvelle");
  ASSERT_NE(v, nullptr);
  // Loaded directly, without the builder, to get the expected values for the comparison.
  const tensor::Tensor halvin = value_of(loader::load_voice_emb(voice_file("Halvin"), std::nullopt, nullptr));
  EXPECT_EQ(v->embedding.to_vector(), halvin.to_vector());

  // A voice baked into the checkpoint, and weights without a speaker encoder:
  // the build still succeeds, without voice cloning.
  const fs::path baked = dir() / "baked.gguf";
  // Dropping the tensors with ".encoder." in their names is what makes CodecEnc::present report no
  // speaker encoder.
  rewrite_weights(weights(), baked, [](const std::string& name) { return name.find(".encoder.") == std::string::npos; },
                  {{"voice_bank.baked", Shape{32, 5}, 0.25f}});
  TTSConfig c = config();
  // The configured voice refers to the added tensor by name. Without this entry nothing would read
  // it, and the unused-tensor check would end the build as it does for flow_lm.stray.
  c.voices.push_back(VoiceConfig{"Baked", {}, "voice_bank.baked"});
  Synth with_baked = value_of(hosts(baked, c).build());
  EXPECT_FALSE(with_baked->supports_voice_cloning());
  const std::vector<std::string> names = with_baked->voices();
  // Six queued voices and the baked one make seven; in sorted order "Baked" follows "Arvelle",
  // hence index 1.
  EXPECT_EQ(names.size(), 7u);
  EXPECT_EQ(names[1], "Baked");
  const Voice* b = dynamic_cast<const SynthOf&>(*with_baked).find_voice("Baked");
  ASSERT_NE(b, nullptr);
  // The 5 comes from the second dimension of the Shape{32, 5} tensor written above.
  EXPECT_EQ(b->embedding.shape()[1], 5);
  SpeechOptions options;
  options.voice = "Baked";
  EXPECT_FALSE(value_of(with_baked->say_with("Hello.", options)).empty());
}

TEST_F(SynthBuilderTest, ModelLoadConditions) {
  TTSConfig c = config();
  // Nothing is filled in before the test adds its own voices, so the input comes back unchanged.
  EXPECT_EQ(model_load_conditions({{"b", "z"}}, c), (ConditionValues{{"b", "z"}}));
  c.voices.push_back(VoiceConfig{"first", {{"a", "x"}}, "p"});
  c.voices.push_back(VoiceConfig{"second", {{"c", "w"}}, "q"});
  // The caller's a=y beats the first voice's a=x, and c=w stays out because it belongs to the
  // second voice.
  EXPECT_EQ(model_load_conditions({{"a", "y"}, {"b", "z"}}, c), (ConditionValues{{"a", "y"}, {"b", "z"}}));
  // Here the caller has no a, so the first voice supplies a=x beside the caller's b=z.
  EXPECT_EQ(model_load_conditions({{"b", "z"}}, c), (ConditionValues{{"a", "x"}, {"b", "z"}}));
  EXPECT_EQ(model_load_conditions({}, c), (ConditionValues{{"a", "x"}}));
}

}  // namespace
}  // namespace vask::synth
