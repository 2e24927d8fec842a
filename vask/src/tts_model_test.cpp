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
  tensor::WeightPath root() const { return value_of(loader::load_weights(weights())); }
  tensor::Result<TTSModel> load(const TTSConfig& c) const {
    return TTSModel::load(root(), tok, c, {}, tensor::DType::kQ8_0);
  }
};

// A copy of the GGUF file `src` at `dst` in which `edit` may drop a stored
// tensor (return false) or change its shape and values (stored as f32).
using Edit = std::function<bool(const std::string& name, Shape& shape, std::vector<float>& values)>;
void rewrite_weights(const fs::path& src, const fs::path& dst, const Edit& edit) {
  std::ifstream in(src, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  const tensor::gguf::Header h = value_of(tensor::gguf::parse(bytes));
  tensor::gguf::Writer w;
  for (const tensor::gguf::TensorInfo& t : h.tensors) {
    const uint8_t* data = bytes.data() + h.data_start + t.offset;
    std::vector<float> values(static_cast<size_t>(*t.shape.checked_numel()));
    ASSERT_TRUE(tensor::to_f32(t.type, data, values.data(), static_cast<int64_t>(values.size())).ok());
    Shape shape = t.shape;
    const std::vector<float> before = values;
    if (!edit(t.name, shape, values)) continue;
    if (shape == t.shape && values == before) {
      ASSERT_TRUE(w.add_raw(t.name, t.type, t.shape, {data, static_cast<size_t>(t.nbytes)}).ok());
    } else {
      ASSERT_TRUE(w.add_f32(t.name, shape, values).ok());
    }
  }
  ASSERT_TRUE(w.write(dst.string()).ok());
}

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
    EXPECT_TRUE(model->flow_lm().transformer().layers()[0].linear1().is_quantized());
    // The encoder is excused from the check; with it loaded as well nothing
    // at all is left unread.
    EXPECT_TRUE(loader::check_unused_tensors(root).ok());
    ASSERT_TRUE(CodecEnc::present(root, f->config));
    ASSERT_TRUE(CodecEnc::load(root, f->config).ok());
    std::vector<std::string> unused = root.store().unused_names();
    EXPECT_EQ(unused, std::vector<std::string>{
                          "flow_lm.condition_provider.conditioners.speaker_wavs.learnt_padding"});
  }
  // The builder's end-of-speech override.
  TTSModel model = value_of(plain().load(plain().config));
  model.set_eos_threshold(-1.5f);
  EXPECT_EQ(model.eos_threshold(), -1.5f);
}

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
  const Case cases[] = {
      {"none, null audio off", {}, false, nullptr, false, false, false, false},
      {"none, null audio on", {}, true, nullptr, false, false, false, false},
      {"speaker only", {{"speaker_wavs", {false}}}, true, nullptr, true, false, false, false},
      {"both, dropped", {{"speaker_wavs", {true}}, {"transcript_in_segment", {true}}}, true, nullptr, true,
       true, true, true},
      {"needs null audio", {{"speaker_wavs", {false}}}, false,
       "a checkpoint with prefix_sinks needs cfg_null_audio_empty: true", false, false, false, false},
      {"unknown key", {{"speaker_wavs", {false}}, {"zz \"sink\"", {false}}}, true,
       "unsupported prefix sink \"zz \\\"sink\\\"\"", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TTSConfig config = sinks().config;
    config.prefix_sinks = c.sinks;
    config.cfg_null_audio_empty = c.null_audio_empty;
    const tensor::WeightPath root = sinks().root();
    auto model = TTSModel::load(root, sinks().tok, config, {}, tensor::DType::kQ8_0);
    if (c.error != nullptr) {
      ASSERT_FALSE(model.ok());
      EXPECT_EQ(model.error().to_string(), c.error);
      // The sink was read before the configuration was refused.
      const std::vector<std::string> unused = root.store().unused_names();
      EXPECT_EQ(std::find(unused.begin(), unused.end(), speaker_sink), unused.end());
      continue;
    }
    ASSERT_TRUE(model.ok()) << model.error().to_string();
    EXPECT_EQ(model->speaker_sink().has_value(), c.speaker);
    EXPECT_EQ(model->speaker_sink() && model->speaker_sink()->sink_dropped, c.speaker_dropped);
    EXPECT_EQ(model->text_sink().has_value(), c.text);
    EXPECT_EQ(model->text_sink() && model->text_sink()->sink_dropped, c.text_dropped);
    if (c.speaker) {
      const Tensor want = value_of(root.get(speaker_sink, {1, 1, 64}));
      EXPECT_EQ(model->speaker_sink()->sink.to_vector(), want.to_vector());
    }
  }

  // Weights lacking a dropped sink, or holding a sink of another shape.
  const fs::path missing = sinks().dir->dir() / "missing.gguf";
  rewrite_weights(sinks().weights(), missing, [](const std::string& name, Shape&, std::vector<float>&) {
    return name != "flow_lm.condition_provider.conditioners.transcript_in_segment.sink_dropped";
  });
  const fs::path wide = sinks().dir->dir() / "wide.gguf";
  rewrite_weights(sinks().weights(), wide, [](const std::string& name, Shape& shape, std::vector<float>& v) {
    if (name == "flow_lm.condition_provider.conditioners.speaker_wavs.sink") {
      shape = Shape{1, 2, 64};
      v.resize(128, 0.5f);
    }
    return true;
  });
  const std::pair<fs::path, std::string> broken[] = {
      {missing, "tensor '" + text_dropped + "' not found"},
      {wide, "shape mismatch for tensor '" + speaker_sink + "': expected [1, 1, 64], found [1, 2, 64]"},
  };
  for (const auto& [path, error] : broken) {
    auto model = TTSModel::load(value_of(loader::load_weights(path)), sinks().tok, sinks().config, {},
                                tensor::DType::kQ8_0);
    ASSERT_FALSE(model.ok());
    EXPECT_EQ(model.error().to_string(), error);
  }
}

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

TEST_F(TTSModelTest, SpeakerProjectionIsOptional) {
  const fs::path path = plain().dir->dir() / "no_proj.gguf";
  rewrite_weights(plain().weights(), path, [](const std::string& name, Shape&, std::vector<float>&) {
    return name != "flow_lm.condition_provider.conditioners.speaker_wavs.output_proj.weight";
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

}  // namespace
}  // namespace vask
