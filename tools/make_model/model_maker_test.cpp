/*
 * Checks generated model directories by handing them to the engine's own readers, so that a format
 * the two sides no longer share shows up here. The config test parses text alone, for both sizes;
 * the reference weights are never written. Two tests write tiny models through TempModel and read
 * them back from disk. The longer one loads the config first, because the codec and voice loaders
 * take it as an argument, then the weight store, the codec halves, the speaker projection, the
 * voices and the tokenizer.
 */
#include "tools/make_model/model_maker.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "vask/src/checkpoint.h"
#include "vask/src/codec.h"
#include "vask/src/loader.h"
#include "vask/src/tok.h"

namespace vask::model_maker {
namespace {

namespace fs = std::filesystem;

std::string file_bytes(const fs::path& path) {
  // A file that cannot be opened gives an empty string and no error, so two missing files would
  // compare equal; callers have to check for empty bytes themselves.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ModelMaker, ConfigDescribesBothSizes) {
  struct Case {
    Size size;
    uint64_t d_model, num_heads, num_layers, dim_feedforward, flow_dim, flow_depth, ldim;
    uint64_t lsd_decode_steps, n_filters, dimension, codec_layers, codec_heads, codec_ff;
  };
  // The numbers follow the member order of Case: the tiny row reads d_model 64, 2 heads, 2 layers,
  // feed-forward 128, flow_dim 64, flow_depth 2, ldim 16, 2 decode steps, then 4, 32, 1, 2 and 64
  // for the codec. A member added in the middle shifts the values after it.
  const Case cases[] = {
      {Size::kTiny, 64, 2, 2, 128, 64, 2, 16, 2, 4, 32, 1, 2, 64},
      {Size::kReference, 1024, 16, 6, 4096, 512, 6, 32, 1, 64, 512, 2, 8, 2048},
  };
  for (const Case& c : cases) {
    Options o;
    o.size = c.size;
    auto config = checkpoint::parse_config(config_json(o), "config.json");
    ASSERT_TRUE(config.ok()) << config.error().to_string();
    const FlowLMConfig& f = config->flow_lm;
    EXPECT_EQ(f.d_model, c.d_model);
    EXPECT_EQ(f.num_heads, c.num_heads);
    EXPECT_EQ(f.num_layers, c.num_layers);
    EXPECT_EQ(f.dim_feedforward, c.dim_feedforward);
    EXPECT_EQ(f.flow_dim, c.flow_dim);
    EXPECT_EQ(f.flow_depth, c.flow_depth);
    EXPECT_EQ(f.ldim, c.ldim);
    EXPECT_EQ(f.lut_dim, c.d_model);
    EXPECT_EQ(config->lsd_decode_steps, c.lsd_decode_steps);
    const CodecConfig& k = config->codec;
    EXPECT_EQ(k.sample_rate, 24000u);
    EXPECT_EQ(k.frame_rate, 12.5);
    EXPECT_EQ(k.ratios, (std::vector<uint64_t>{8, 6, 5, 4}));
    EXPECT_EQ(k.n_filters, c.n_filters);
    EXPECT_EQ(k.dimension, c.dimension);
    // The quantizer's input width is tied to ldim, 16 for tiny and 32 for reference, and its
    // output width to the codec's dimension, so neither has a column in the table.
    EXPECT_EQ(k.quantizer_dimension, c.ldim);
    EXPECT_EQ(k.quantizer_output_dimension, c.dimension);
    EXPECT_EQ(k.transformer_d_model, c.dimension);
    EXPECT_EQ(k.transformer_num_layers, c.codec_layers);
    EXPECT_EQ(k.transformer_num_heads, c.codec_heads);
    EXPECT_EQ(k.transformer_dim_feedforward, c.codec_ff);
    EXPECT_EQ(k.transformer_context, 250u);
    EXPECT_TRUE(config->model_id.has_value());
    EXPECT_TRUE(config->prefix_sinks.empty());
  }
  Options sinks;
  sinks.prefix_sinks = true;
  auto config = checkpoint::parse_config(config_json(sinks), "config.json");
  ASSERT_TRUE(config.ok()) << config.error().to_string();
  EXPECT_TRUE(config->cfg_null_audio_empty);
  ASSERT_EQ(config->prefix_sinks.size(), 2u);
  EXPECT_TRUE(config->prefix_sinks.at("speaker_wavs").dropped_token);
  EXPECT_TRUE(config->prefix_sinks.at("transcript_in_segment").dropped_token);
}

TEST(ModelMaker, TinyModelOpensThroughTheEngineReaders) {
  // This object has to outlive the reads below: its destructor removes the folder, and dir is only
  // a copy of the path.
  auto model = TempModel::create();
  ASSERT_TRUE(model.ok()) << model.error().to_string();
  const fs::path dir = model->dir();

  auto config = checkpoint::read_config(dir / "config.json");
  ASSERT_TRUE(config.ok()) << config.error().to_string();

  auto root = loader::load_weights(dir / "model.q8.gguf");
  ASSERT_TRUE(root.ok()) << root.error().to_string();
  tensor::WeightStore& store = root->store();
  // The trained checkpoint's names arrive renamed; the transformer's
  // matrices are stored in blocks, everything else as floats.
  EXPECT_TRUE(store.contains("flow_lm.transformer.layers.0.self_attn.in_proj.weight"));
  EXPECT_TRUE(store.contains("flow_lm.flow_net.res_blocks.1.mlp.0.weight"));
  EXPECT_TRUE(store.contains("flow_lm.conditioner.embed.weight"));
  EXPECT_TRUE(store.contains("flow_lm.speaker_proj_weight"));
  EXPECT_TRUE(store.contains("codec.decoder.model.0.conv.weight"));
  EXPECT_TRUE(store.contains("codec.encoder.model.0.conv.weight"));
  for (const std::string& name : store.names()) {
    // rfind from position 0 can match only at the start, so this is a prefix test. Names under the
    // transformer with "norm" in them are expected as f32, like those outside it.
    const bool block = name.rfind("flow_lm.transformer.", 0) == 0 && name.find("norm") == std::string::npos;
    EXPECT_EQ(store.dtype(name), block ? tensor::DType::kQ8_0 : tensor::DType::kF32) << name;
  }

  // The codec halves load from the stored shapes.
  auto decoder = CodecDecoder::load(root->pp("codec"), config->codec);
  ASSERT_TRUE(decoder.ok()) << decoder.error().to_string();
  // 24000 samples per second at 12.5 frames per second make 1920 samples a frame. The ratios 8, 6,
  // 5 and 4 multiply to 960, so the other factor of 2 comes from outside them.
  EXPECT_EQ(decoder->hop(), 1920);
  auto encoder = CodecEncoder::load(root->pp("codec"), config->codec);
  ASSERT_TRUE(encoder.ok()) << encoder.error().to_string();

  // There are two layers to unwrap: the Result says whether loading worked, the value inside
  // whether a projection exists. Both are asserted before the loop takes &**proj.
  auto proj = loader::load_speaker_proj(*root, *config);
  ASSERT_TRUE(proj.ok()) << proj.error().to_string();
  ASSERT_TRUE(proj->has_value());
  for (const VoiceFile& v : kVoiceFiles) {
    auto emb = loader::load_voice_emb(dir / "voices" / v.file, config->embeddings_ext, &**proj);
    ASSERT_TRUE(emb.ok()) << v.name << ": " << emb.error().to_string();
    EXPECT_EQ(emb->shape(), (tensor::Shape{1, 6, 64})) << v.name;
  }

  auto tok = Tok::open((dir / "tokenizer.json").string());
  ASSERT_TRUE(tok.ok()) << tok.error().to_string();
  // English words are pieces of their own; anything else falls back to bytes
  // and still decodes to the same text.
  const std::string texts[] = {"Hello world, this is a test.", "The weather will be warm tomorrow!",
                               "Caf\xC3\xA9 at 10:30 \xE2\x80\x94 don't be late?", "x"};
  for (const std::string& text : texts) {
    auto ids = tok->encode(text);
    ASSERT_TRUE(ids.ok()) << ids.error().to_string();
    ASSERT_FALSE(ids->empty());
    for (TokenId id : *ids) {
      // Id 0 is "<unk>"; meeting it would mean that the byte fallback had not caught a character.
      EXPECT_NE(id, 0u) << text;
      EXPECT_LE(id, config->flow_lm.n_bins) << text;
    }
    auto back = tok->decode(*ids);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, text);
  }
  auto ids = tok->encode("the water is warm");
  ASSERT_TRUE(ids.ok());
  // Four words of the vocabulary's word table give four ids, so none was split into shorter
  // pieces.
  EXPECT_EQ(ids->size(), 4u);
}

TEST(ModelMaker, SameSeedSameBytes) {
  Options a, b, c;
  c.seed = 2;
  auto ma = TempModel::create(a);
  auto mb = TempModel::create(b);
  auto mc = TempModel::create(c);
  ASSERT_TRUE(ma.ok() && mb.ok() && mc.ok());
  const std::string files[] = {"config.json", "model.q8.gguf", "tokenizer.json",
                               std::string("voices/") + std::string(kVoiceFiles[0].file),
                               std::string("voices/") + std::string(kVoiceFiles[5].file)};
  for (const std::string& f : files) {
    const std::string bytes = file_bytes(ma->dir() / f);
    EXPECT_FALSE(bytes.empty()) << f;
    EXPECT_EQ(bytes, file_bytes(mb->dir() / f)) << f;
  }
  EXPECT_NE(file_bytes(ma->dir() / "model.q8.gguf"), file_bytes(mc->dir() / "model.q8.gguf"));
  EXPECT_NE(file_bytes(ma->dir() / files[3]), file_bytes(mc->dir() / files[3]));
  // Two voices of the same model have to differ as well, which one voice written under several
  // names would not.
  EXPECT_NE(file_bytes(ma->dir() / files[3]), file_bytes(ma->dir() / files[4]));
}

TEST(ModelMaker, ParseSize) {
  EXPECT_EQ(parse_size("tiny"), Size::kTiny);
  EXPECT_EQ(parse_size("reference"), Size::kReference);
  // The match is exact in case, and an empty name gives no size instead of a default.
  EXPECT_EQ(parse_size("Tiny"), std::nullopt);
  EXPECT_EQ(parse_size(""), std::nullopt);
}

}  // namespace
}  // namespace vask::model_maker
