// The tiny generated model loaded the way the engine builder loads it, and
// synthesizers over it. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/make_model/model_maker.h"
#include "vask/src/checkpoint.h"
#include "vask/src/loader.h"
#include "vask/src/synth/synthesizer.h"
#include "vask/src/tok.h"

namespace vask::synth::testutil {

template <class T, class E>
T value_of(base::Expected<T, E> r) {
  // ADD_FAILURE only records the failure and carries on, and there is no T to return here, so the
  // program ends at once.
  if (!r.ok()) {
    ADD_FAILURE() << "unexpected error: " << r.error().to_string();
    std::abort();
  }
  return std::move(r).value();
}

// A model directory and everything loaded from it.
struct LoadedModel {
  // Declared first and so destroyed last, after the members loaded from its files.
  std::optional<model_maker::TempModel> dir;
  TTSConfig config;
  std::shared_ptr<const Tokenizer> tok;
  std::optional<tensor::WeightPath> root;
  std::shared_ptr<const TTSModel> model;
  std::optional<CodecEnc> encoder;

  static std::unique_ptr<LoadedModel> create(model_maker::Options options = {},
                                             bool with_tokenizer = true) {
    auto m = std::make_unique<LoadedModel>();
    m->dir.emplace(value_of(model_maker::TempModel::create(options)));
    m->config = value_of(checkpoint::read_config(m->dir->dir() / "config.json"));
    // Without a tokenizer tok stays null, and the model below is loaded with that null pointer.
    if (with_tokenizer) {
      m->tok = std::make_shared<const Tok>(
          value_of(Tok::open((m->dir->dir() / "tokenizer.json").string())));
    }
    m->root.emplace(value_of(loader::load_weights(m->dir->dir() / "model.q8.gguf")));
    m->model = std::make_shared<const TTSModel>(
        value_of(TTSModel::load(*m->root, m->tok, m->config, {}, tensor::DType::kQ8_0)));
    m->encoder.emplace(value_of(CodecEnc::load(*m->root, m->config)));
    return m;
  }

  // An unknown name records a test failure and yields an empty path, so the calling test goes on
  // running.
  std::filesystem::path voice_file(std::string_view name) const {
    for (const model_maker::VoiceFile& v : model_maker::kVoiceFiles) {
      if (v.name == name) return dir->dir() / "voices" / v.file;
    }
    ADD_FAILURE() << "no voice file " << name;
    return {};
  }

  // The model is shared by pointer between all synthesizers built from these parts, while the
  // conditioners are loaded again and the graph pool is new on each call. The quant has to agree
  // with the kQ8_0 type the model was loaded with in create().
  SynthParts parts() const {
    SynthParts p;
    p.model = model;
    p.speaker_encoder = encoder;
    p.config = config;
    p.conditioners = value_of(Conditioners::load(
        root->pp("flow_lm").pp("condition_provider").pp("conditioners"), config.condition_provider,
        config.flow_lm.d_model));
    p.graph_pool = std::make_shared<GraphPool>();
    p.quant = Quant::kQ8_0;
    return p;
  }

  // A synthesizer over this model; `edit` adjusts its parts first. With
  // `voices`, the six voice files are registered in the hosts' order.
  std::unique_ptr<SynthOf> synth(const std::function<void(SynthParts&)>& edit = {},
                                 bool voices = true) const {
    SynthParts p = parts();
    // Runs before the parts are moved into the synthesizer, the last point at which they can be
    // changed here.
    if (edit) edit(p);
    auto s = std::make_unique<SynthOf>(std::move(p));
    if (voices) {
      for (const model_maker::VoiceFile& v : model_maker::kVoiceFiles) {
        const Status st = s->add_voice_file(v.name, dir->dir() / "voices" / v.file);
        EXPECT_TRUE(st.ok()) << st.error().to_string();
      }
    }
    return s;
  }

  int64_t width() const { return static_cast<int64_t>(model->d_model()); }
};

// The tiny model, loaded once per test program: plain, and with prefix sinks.
inline const LoadedModel& plain() {
  // Built on the first call and shared by later ones, so tests get it const and vary only the
  // parts of their own synthesizers.
  static const std::unique_ptr<LoadedModel> m = LoadedModel::create();
  return *m;
}
inline const LoadedModel& sinks() {
  static const std::unique_ptr<LoadedModel> m = LoadedModel::create({.prefix_sinks = true});
  return *m;
}

// rows x width values, deterministic in `seed`.
inline std::vector<float> embedding_values(int64_t rows, int64_t width, uint32_t seed) {
  std::vector<float> v(static_cast<size_t>(rows * width));
  // The +1 lets seed 0 start from state 1; unsigned arithmetic wraps, so the sequence is the same
  // on each platform.
  uint32_t s = seed * 2654435761u + 1;
  for (float& x : v) {
    s = s * 1664525u + 1013904223u;
    // The shift leaves 24 bits, so the cast cannot go negative and the remainder lies in 0..2000,
    // giving values from -1 to 1 in steps of 0.001. With seed 0 the first state is 1015568748,
    // shifted 3967065, remainder 1083, value 0.083.
    x = static_cast<float>(static_cast<int32_t>(s >> 8) % 2001 - 1000) / 1000.0f;
  }
  return v;
}

}  // namespace vask::synth::testutil
