/*
 * Tests the loader against real files: each file-based test builds its input in a private
 * temporary directory, loads it through the public functions and checks shapes, values, error
 * kinds and often exact messages. Checkpoints pass through load_weights first, so tensors written
 * under stored names are looked up under their renamed ones, and the returned root is shared by
 * later fetches. That root also remembers what was fetched, which makes the position of each
 * check_unused_tensors call significant. A small projection with known weights and tensors filled
 * with a predictable ramp let results be worked out by hand.
 */
#include "vask/src/loader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tensor/gguf.h"
#include "tensor/safetensors.h"

namespace vask::loader {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using tensor::Shape;
using tensor::Tensor;

// Owns one directory for the length of a test. Paths it hands out stop being valid when it goes
// out of scope, and a copy would delete the directory early, so helpers take it by reference.
class TempDir {
 public:
  // mkdtemp replaces the six X characters in place, so it needs a writable string rather than a
  // constant.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vask_loader_XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  // Builds a path without creating anything, which is also how the tests name files that must be
  // missing.
  fs::path file(const std::string& name) const { return path_ / name; }
  // Binary mode keeps bytes such as "\r\n" and NUL as given. The stream is a temporary, so it is
  // flushed and closed at the end of its statement, before the path is returned and read. An
  // existing file of the same name is replaced.
  fs::path write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path_ / name, std::ios::binary) << bytes;
    return path_ / name;
  }

 private:
  fs::path path_;
};

// Values 0, 1, 2, ... scaled, for a tensor of `shape`.
std::vector<float> ramp(const Shape& shape, float scale = 0.25f) {
  std::vector<float> v(static_cast<size_t>(*shape.checked_numel()));
  // With the default scale, shape {2, 3} gives -1, -0.75, -0.5, -0.25, 0, 0.25. Neighbouring
  // elements differ, so swapped or transposed data shows up in comparisons.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i) * scale - 1.0f;
  return v;
}

struct NamedShape {
  std::string name;
  Shape shape;
};

// Writes float tensors whose contents are ramp(shape), so a test can recompute the expected values
// from the shape alone. Writer failures are recorded as test failures, but the path is still
// returned.
fs::path write_safetensors(const TempDir& dir, const std::string& file, const std::vector<NamedShape>& tensors,
                           const std::vector<std::pair<std::string, std::string>>& metadata = {}) {
  tensor::safetensors::Writer w;
  for (const auto& [k, v] : metadata) w.set_metadata(k, v);
  for (const NamedShape& t : tensors) EXPECT_TRUE(w.add_f32(t.name, t.shape, ramp(t.shape)).ok()) << t.name;
  const fs::path path = dir.file(file);
  EXPECT_TRUE(w.write(path.string()).ok());
  return path;
}

TEST(RemapKey, DropsAndRenames) {
  // Each pair is a stored name and its expected result, with nullptr for a name that is left out.
  // The patterns match anywhere: "speaker_codec.model." contains "codec.model." and is shortened
  // too. Replacement does not rescan its own output, so "a.codec.model.codec.model.b" becomes
  // "a.codec.codec.b". "flow_lm.flow_net.w" stays as it is because the pattern "flow_lm.flow."
  // ends in a dot.
  const std::pair<const char*, const char*> cases[] = {
      {"flow_lm.backbone.layers.0.w", "flow_lm.transformer.layers.0.w"},
      {"flow_lm.flow.w", "flow_lm.flow_net.w"},
      {"flow_lm.flow_net.w", "flow_lm.flow_net.w"},
      {"codec.model.decoder.w", "codec.decoder.w"},
      {"flow_lm.condition_provider.conditioners.speaker_wavs.output_proj.weight", "flow_lm.speaker_proj_weight"},
      {"flow_lm.condition_provider.conditioners.transcript_in_segment.embed.weight",
       "flow_lm.conditioner.embed.weight"},
      {"speaker_codec.model.encoder.w", "speaker_codec.encoder.w"},
      {"a.codec.model.codec.model.b", "a.codec.codec.b"},
      {"flow_lm.backbone.flow_lm.backbone.x", "flow_lm.transformer.flow_lm.transformer.x"},
      {"unrelated", "unrelated"},
      {"flow_lm.flow.w_s_t.weight", nullptr},
      {"codec.model.quantizer.vq.codebook", nullptr},
      {"x.quantizer.logvar_proj", nullptr},
  };
  for (const auto& [in, out] : cases) {
    const std::optional<std::string> got = remap_key(in);
    if (out == nullptr) {
      EXPECT_FALSE(got.has_value()) << in;
    } else {
      EXPECT_EQ(got, std::optional<std::string>(out)) << in;
    }
  }
}

TEST(IsUnusedByTtsModel, ExcuseRule) {
  // The learnt padding is excused by its exact name, so adding ".x" loses the excuse. The
  // downsample rule includes the trailing dot, so the bare name "codec.downsample" is not excused.
  const std::pair<const char*, bool> cases[] = {
      {"flow_lm.condition_provider.conditioners.speaker_wavs.learnt_padding", true},
      {"flow_lm.condition_provider.conditioners.speaker_wavs.learnt_padding.x", false},
      {"codec.quantizer.output_proj.weight", true},
      {"codec.encoder.model.0.conv.weight", true},
      {"speaker_codec.anything", true},
      {"codec.downsample.conv.weight", true},
      {"codec.downsample", false},
      {"codec.decoder.x", false},
      {"flow_lm.transformer.x", false},
  };
  for (const auto& [name, excused] : cases) EXPECT_EQ(is_unused_by_tts_model(name), excused) << name;
}

TEST(LoadWeights, RenamesDropsAndChecksUnusedTensors) {
  TempDir dir;
  // The names cover each outcome: renamed, dropped, excused when unfetched, and plain names that
  // must be reported. "b" is written before "a" to show that the later lists come out in name
  // order.
  const fs::path path = write_safetensors(
      dir, "model.safetensors",
      {{"flow_lm.backbone.w", {2, 3}},
       {"codec.model.decoder.w", {4}},
       {"codec.model.quantizer.vq.codebook", {2}},
       {"codec.model.encoder.w", {2}},
       {"codec.downsample", {1}},
       {"b", {1}},
       {"a", {1}},
       {"c", {1}}});
  auto root = load_weights(path);
  ASSERT_TRUE(root.ok()) << root.error().to_string();
  const std::vector<std::string> names = root->store().names();
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "codec.decoder.w", "codec.downsample",
                                             "codec.encoder.w", "flow_lm.transformer.w"}));
  // A dropped tensor can never be fetched.
  EXPECT_FALSE(root->get("codec.quantizer.vq.codebook", Shape{2}).ok());

  // Path parts are joined with dots, so this fetches "flow_lm.transformer.w", the renamed form of
  // the stored "flow_lm.backbone.w".
  auto w = root->pp("flow_lm").pp("transformer").get("w", Shape{2, 3});
  ASSERT_TRUE(w.ok()) << w.error().to_string();
  EXPECT_EQ(w->to_vector(), ramp(Shape{2, 3}));
  // The fetch with a wrong shape must fail, and the next one with the stored shape must succeed,
  // so one failed attempt does not block the tensor.
  EXPECT_FALSE(root->get("codec.decoder.w", Shape{2, 2}).ok());  // another shape
  ASSERT_TRUE(root->get("codec.decoder.w", Shape{4}).ok());
  EXPECT_TRUE(root->contains("a"));  // a probe is not a fetch

  Status unused = check_unused_tensors(*root);
  ASSERT_FALSE(unused.ok());
  EXPECT_EQ(unused.error().kind(), Error::Kind::kTensorLibrary);
  // Of the seven kept tensors, two were fetched and "codec.encoder.w" is excused, which leaves
  // these four. "a" is still listed although contains found it.
  EXPECT_EQ(unused.error().to_string(), "4 unused tensors [\"a\", \"b\", \"c\", \"codec.downsample\"]");
  // Asking the store for each shape makes the fetch match by construction. Once these four are
  // fetched the same root passes, so the check reads the current state each time it is called.
  for (const char* n : {"a", "b", "c", "codec.downsample"}) ASSERT_TRUE(root->get(n, *root->shape(n)).ok());
  EXPECT_TRUE(check_unused_tensors(*root).ok());
}

TEST(LoadWeights, ReaderChoiceAndFileErrors) {
  TempDir dir;
  tensor::gguf::Writer g;
  ASSERT_TRUE(g.add_f32("flow_lm.backbone.w", Shape{2, 2}, ramp(Shape{2, 2})).ok());
  auto bytes = g.serialize();
  ASSERT_TRUE(bytes.ok());
  const std::string gguf(bytes->begin(), bytes->end());

  // The same valid GGUF bytes are stored under each name, so the name alone decides the outcome.
  // The comparison is case-sensitive and looks at the last extension, and std::filesystem treats
  // ".gguf" as a file name without an extension. Names marked false go to the safetensors reader,
  // which refuses the bytes as malformed.
  const std::pair<std::string, bool> names[] = {
      {"model.q8.gguf", true}, {"model.GGUF", false}, {"model", false}, {".gguf", false}, {"m.gguf.bin", false},
  };
  for (const auto& [name, loads] : names) {
    auto root = load_weights(dir.write(name, gguf));
    EXPECT_EQ(root.ok(), loads) << name;
    if (root.ok()) {
      EXPECT_EQ(root->store().format(), tensor::WeightStore::Format::kGguf);
      EXPECT_TRUE(root->contains("flow_lm.transformer.w"));
    } else {
      EXPECT_EQ(root.error().kind(), Error::Kind::kTensorLibrary) << name;
    }
  }

  // One name per reader: both must report a missing file as Io and keep the not-found kind, rather
  // than turning it into a malformed-file error.
  for (const char* missing : {"missing.gguf", "missing.safetensors"}) {
    auto root = load_weights(dir.file(missing));
    ASSERT_FALSE(root.ok());
    EXPECT_EQ(root.error().kind(), Error::Kind::kIo);
    EXPECT_EQ(root.error().io_error().kind(), tensor::IoKind::kNotFound);
  }
  auto root = load_weights(dir.file("missing.gguf"));
  EXPECT_EQ(root.error().to_string(), "No such file or directory (os error 2)");

  // Two stored names that rename to one name refuse the file, naming it.
  for (const char* file : {"clash.safetensors", "clash.gguf"}) {
    const fs::path p = dir.file(file);
    // The clash is checked in both formats, since each has its own reader. "flow_lm.backbone.x"
    // renames to "flow_lm.transformer.x", which the file already holds.
    if (fs::path(file).extension() == ".gguf") {
      tensor::gguf::Writer w;
      ASSERT_TRUE(w.add_f32("flow_lm.backbone.x", Shape{1}, std::vector<float>{1}).ok());
      ASSERT_TRUE(w.add_f32("flow_lm.transformer.x", Shape{1}, std::vector<float>{2}).ok());
      ASSERT_TRUE(w.write(p.string()).ok());
    } else {
      write_safetensors(dir, file, {{"flow_lm.backbone.x", {1}}, {"flow_lm.transformer.x", {1}}});
    }
    auto clash = load_weights(p);
    ASSERT_FALSE(clash.ok()) << file;
    EXPECT_EQ(clash.error().kind(), Error::Kind::kTensorLibrary);
    EXPECT_NE(clash.error().to_string().find("flow_lm.transformer.x"), std::string::npos)
        << clash.error().to_string();
  }
}

TEST(FetchLinear, StoredBlocksOrQuantisedFloats) {
  TempDir dir;
  // Block formats quantise along a row, and Q8_0 and Q4_0 blocks hold 32 values, so a row of 64
  // divides evenly into two blocks. A new width must stay a multiple of 32.
  const Shape shape{4, 64};
  auto w = Tensor::from_data(shape, ramp(shape, 0.01f));
  ASSERT_TRUE(w.ok());
  auto q = tensor::QMatrix::quantize(tensor::DType::kQ8_0, *w);
  ASSERT_TRUE(q.ok());
  tensor::gguf::Writer g;
  // row_bytes() covers one row, so the span is that size times the four rows of the shape.
  // Changing the row count means changing this factor too.
  ASSERT_TRUE(g.add_raw("q", tensor::DType::kQ8_0, shape,
                        std::span<const uint8_t>(q->data.get(), static_cast<size_t>(q->row_bytes() * 4)))
                  .ok());
  ASSERT_TRUE(g.add_f32("f", shape, ramp(shape, 0.01f)).ok());
  ASSERT_TRUE(g.write(dir.file("m.gguf").string()).ok());
  write_safetensors(dir, "m.safetensors", {{"f", shape}});

  auto gg = load_weights(dir.file("m.gguf"));
  ASSERT_TRUE(gg.ok());
  // The request is for Q4_0 but the tensor is stored as Q8_0; the stored blocks win and are not
  // converted to the requested block kind.
  auto stored = fetch_linear(*gg, "q", tensor::DType::kQ4_0, 4, 64);
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  EXPECT_EQ(stored->weight_type(), tensor::DType::kQ8_0);  // used as stored
  // Asking for kF32 is different: the same block-stored tensor must come back as a float layer.
  auto as_float = fetch_linear(*gg, "q", tensor::DType::kF32, 4, 64);
  ASSERT_TRUE(as_float.ok());
  EXPECT_FALSE(as_float->is_quantized());
  auto quantised = fetch_linear(*gg, "f", tensor::DType::kQ4_0, 4, 64);
  ASSERT_TRUE(quantised.ok());
  EXPECT_EQ(quantised->weight_type(), tensor::DType::kQ4_0);
  // Dimensions are given as (out, in), so swapping 4 and 64 must be refused even though the
  // element count is the same.
  EXPECT_FALSE(fetch_linear(*gg, "q", tensor::DType::kQ8_0, 64, 4).ok());
  EXPECT_FALSE(fetch_linear(*gg, "missing", tensor::DType::kQ8_0, 4, 64).ok());
  // Both "q" and "f" were fetched through fetch_linear, so the store has nothing left over. The
  // lookup of "missing" adds no entry to the report.
  EXPECT_TRUE(check_unused_tensors(*gg).ok());

  auto st = load_weights(dir.file("m.safetensors"));
  ASSERT_TRUE(st.ok());
  auto from_st = fetch_linear(*st, "f", tensor::DType::kQ8_0, 4, 64);
  ASSERT_TRUE(from_st.ok());
  EXPECT_EQ(from_st->weight_type(), tensor::DType::kQ8_0);
  EXPECT_TRUE(check_unused_tensors(*st).ok());
}

// A speaker projection (D = 3, C = 2) with known values.
tensor::Linear projection() {
  // The weight is (out, in) in row order: rows (1, 0), (0, 1) and (1, 1). A frame (2, 5) becomes
  // (2, 5, 7), so the first two outputs echo the channels and the third shows that both were used.
  auto w = Tensor::from_data(Shape{3, 2}, std::vector<float>{1, 0, 0, 1, 1, 1});
  return *tensor::Linear::from_f32(*w);
}

TEST(VoiceFile, ChoosesAndShapesTheTensor) {
  TempDir dir;
  const tensor::Linear proj = projection();
  struct Case {
    std::vector<NamedShape> tensors;
    Shape expected;  // rank 0: an error is expected
    std::string error;
  };
  // The label contains the full path, so the expected messages hold only while every case is
  // written to this same file name.
  const std::string label = "voice file " + dir.file("v.safetensors").string();
  // With both tensors present "emb" wins, giving 4 frames rather than the 5 of the latents.
  // Latents {2, 40} are channels by time and turn into {1, 40, 3}. A tensor with another name is
  // taken as a finished embedding, and of "zeta" and "alpha" the smaller name is used whatever the
  // writing order.
  const Case cases[] = {
      {{{"emb", {12, 3}}}, {1, 12, 3}, ""},
      {{{"emb", {1, 12, 3}}}, {1, 12, 3}, ""},
      {{{"speaker_wavs", {2, 5}}, {"emb", {4, 3}}}, {1, 4, 3}, ""},
      {{{"speaker_wavs", {2, 40}}}, {1, 40, 3}, ""},
      {{{"other", {7, 3}}}, {1, 7, 3}, ""},
      {{{"zeta", {5, 3}}, {"alpha", {6, 3}}}, {1, 6, 3}, ""},
      {{{"speaker_wavs", {3, 40}}}, {},
       "`speaker_wavs` in " + label + " has 3 channels but the speaker projection takes 2"},
      {{{"emb", {36}}}, {}, "voice tensor `emb` in " + label + " has shape [36], expected two or three dimensions"},
      {{{"emb", {1, 1, 12, 3}}}, {},
       "voice tensor `emb` in " + label + " has shape [1, 1, 12, 3], expected two or three dimensions"},
      {{}, {}, "no tensors found in " + label},
  };
  for (const Case& c : cases) {
    const fs::path path = write_safetensors(dir, "v.safetensors", c.tensors);
    auto emb = load_voice_emb(path, std::nullopt, &proj);
    if (c.expected.rank() == 0) {
      ASSERT_FALSE(emb.ok()) << c.error;
      EXPECT_EQ(emb.error().kind(), Error::Kind::kInvalidData);
      EXPECT_EQ(emb.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(emb.ok()) << emb.error().to_string();
      EXPECT_EQ(emb->shape(), c.expected) << c.tensors[0].name;
    }
  }

  // Latents (C, T) are projected frame by frame: frame t has channels
  // (x0, x1) = (ramp[t], ramp[40 + t]) and becomes (x0, x1, x0 + x1).
  const fs::path path = write_safetensors(dir, "v.safetensors", {{"speaker_wavs", {2, 40}}});
  auto emb = load_voice_emb(path, std::nullopt, &proj);
  ASSERT_TRUE(emb.ok());
  // The input is stored channel after channel, the output frame after frame. For t = 17 the
  // channels are in[17] = 3.25 and in[57] = 13.25, so out[51], out[52] and out[53] must be 3.25,
  // 13.25 and 16.5.
  const std::vector<float> in = ramp(Shape{2, 40});
  const std::vector<float> out = emb->to_vector();
  // The first, a middle and the last frame are enough to catch an offset or a swap of the time and
  // channel axes.
  for (int t : {0, 17, 39}) {
    EXPECT_FLOAT_EQ(out[t * 3 + 0], in[t]);
    EXPECT_FLOAT_EQ(out[t * 3 + 1], in[40 + t]);
    EXPECT_FLOAT_EQ(out[t * 3 + 2], in[t] + in[40 + t]);
  }

  // The same latents without a projection must fail with advice to the user, whose whole text is
  // compared here.
  auto no_proj = load_voice_emb(path, std::nullopt, nullptr);
  ASSERT_FALSE(no_proj.ok());
  EXPECT_EQ(no_proj.error().to_string(),
            label +
                " holds `speaker_wavs` latents, but this checkpoint has no speaker projection "
                "(`flow_lm.speaker_proj_weight`) to turn them into a voice embedding. A GGUF written by an older "
                "`quantize --no-codec-encoder` dropped it: regenerate the GGUF from the safetensors checkpoint, "
                "or use a precomputed `emb` voice.");

  auto missing = load_voice_emb(dir.file("none.safetensors"), std::nullopt, &proj);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), Error::Kind::kIo);
  auto garbage = load_voice_emb(dir.write("g.safetensors", "\x04\0\0\0\0\0\0\0{}}}"), std::nullopt, &proj);
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().kind(), Error::Kind::kTensorLibrary);

  // Latents handed in directly are labelled as such.
  auto latents = Tensor::from_data(Shape{1, 4, 2}, ramp(Shape{1, 4, 2}));
  // The channel count is the middle dimension, 4. The last dimension is 2, which equals the
  // projection's input width, so a check on the wrong axis would wrongly accept these latents.
  auto direct = project_latents(*latents, "the voice latents", &proj);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().to_string(), "`speaker_wavs` in the voice latents has 4 channels but the speaker projection takes 2");
}

TEST(VoiceFile, ModelExtensionCheck) {
  TempDir dir;
  const tensor::Linear proj = projection();
  const fs::path tagged = write_safetensors(dir, "t.safetensors", {{"emb", {2, 3}}}, {{"model_ext", "q8"}});
  const fs::path plain = write_safetensors(dir, "p.safetensors", {{"emb", {2, 3}}}, {{"other", "x"}});
  using List = std::optional<std::vector<std::string>>;
  const std::string label = "voice file " + tagged.string();
  struct Case {
    fs::path path;
    List accepted;
    std::string error;  // empty: accepted
  };
  // No list at all switches the check off, while an empty list refuses every tagged file. A file
  // without "model_ext" passes even then, and "Q8" does not match "q8".
  const Case cases[] = {
      {tagged, std::nullopt, ""},
      {tagged, List{{"f32", "q8"}}, ""},
      {tagged, List{{"Q8"}},
       "voice embedding model_ext 'q8' is not one of config embeddings_ext [\"Q8\"]"},
      {tagged, List{std::vector<std::string>{}}, "voice embedding model_ext 'q8' is not one of config embeddings_ext []"},
      {plain, List{std::vector<std::string>{}}, ""},
  };
  for (const Case& c : cases) {
    auto emb = load_voice_emb(c.path, c.accepted, &proj);
    if (c.error.empty()) {
      EXPECT_TRUE(emb.ok()) << emb.error().to_string();
    } else {
      ASSERT_FALSE(emb.ok());
      EXPECT_EQ(emb.error().kind(), Error::Kind::kInvalidData);
      EXPECT_EQ(emb.error().to_string(), c.error);
    }
  }

  const std::vector<std::string> q8{"q8"};
  // A tag that is not a string is ignored, as is a header that is valid JSON but not an object.
  EXPECT_TRUE(check_model_ext(R"({"__metadata__":{"model_ext":5}})", "L", q8).ok());
  EXPECT_TRUE(check_model_ext(R"([1, 2])", "L", q8).ok());
  // When the key is repeated the last value counts: "x" alone would be refused, but "q8" follows
  // it.
  EXPECT_TRUE(check_model_ext(R"({"__metadata__":{"model_ext":"x","model_ext":"q8"}})", "L", q8).ok());
  // Broken JSON is an error rather than a missing tag. The text has five characters and ends where
  // a value is due, hence column 5.
  Status bad = check_model_ext("{\"a\":", "L", q8);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "cannot parse safetensors header of L: EOF while parsing a value at line 1 column 5");
}

TEST(VoiceFile, SafetensorsHeaderRead) {
  TempDir dir;
  // Encodes the length field, lowest byte first. 104857601 is 0x06400001, so it becomes 01 00 40
  // 06 followed by four zero bytes. The string is created at its full size, so its NUL bytes are
  // kept.
  auto le64 = [](uint64_t n) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return s;
  };
  // The header is exactly the four bytes announced: the two padding spaces belong to it and "rest"
  // does not.
  auto ok = read_safetensors_header(dir.write("h", le64(4) + "{}  rest"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "{}  ");
  // A length of zero is valid here and gives an empty string; this function does not parse the
  // JSON.
  auto empty = read_safetensors_header(dir.write("e", le64(0)));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");

  // One byte over 100 MiB (100 * 1024 * 1024 = 104857600). The length is refused as invalid data
  // even though the file is also too short, so the limit is tested before the header is read.
  auto too_big = read_safetensors_header(dir.write("big", le64(104857601) + "{}"));
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().kind(), Error::Kind::kInvalidData);
  EXPECT_EQ(too_big.error().to_string(), dir.file("big").string() + " does not look like a safetensors file");

  // The largest allowed length passes the limit: this file is merely too
  // short for it.
  auto largest = read_safetensors_header(dir.write("largest", le64(104857600) + "{}"));
  ASSERT_FALSE(largest.ok());
  EXPECT_EQ(largest.error().kind(), Error::Kind::kIo);

  // Two ways to be short: three bytes cannot hold the 8-byte length, and the second file announces
  // 100 header bytes but has 2. Both must report an unexpected end of file.
  for (const std::string& bytes : {std::string("\x01\x02\x03"), le64(100) + "{}"}) {
    auto short_file = read_safetensors_header(dir.write("s", bytes));
    ASSERT_FALSE(short_file.ok());
    EXPECT_EQ(short_file.error().kind(), Error::Kind::kIo);
    EXPECT_EQ(short_file.error().io_error().kind(), tensor::IoKind::kUnexpectedEof);
  }
  auto missing = read_safetensors_header(dir.file("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), Error::Kind::kIo);
}

// d_model 3 and inner_dim 2 match the projection used in these tests. dimension is deliberately a
// different number, so code that read it in place of inner_dim would fail on the shape.
TTSConfig small_config() {
  TTSConfig c;
  c.flow_lm.d_model = 3;
  c.codec.dimension = 5;
  c.codec.inner_dim = 2;
  return c;
}

TEST(SpeakerProjection, ShapeFromTheConfiguration) {
  TempDir dir;
  TTSConfig config = small_config();
  // A store without the projection is not an error: the call succeeds and holds nothing, which
  // callers must tell apart from a failure.
  auto none = load_weights(write_safetensors(dir, "n.safetensors", {{"x", {1}}}));
  ASSERT_TRUE(none.ok());
  auto absent = load_speaker_proj(*none, config);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());

  // Written under its long checkpoint name, the tensor is found only because load_weights renames
  // it to "flow_lm.speaker_proj_weight".
  auto root = load_weights(write_safetensors(
      dir, "m.safetensors",
      {{"flow_lm.condition_provider.conditioners.speaker_wavs.output_proj.weight", {3, 2}}}));
  ASSERT_TRUE(root.ok());
  auto proj = load_speaker_proj(*root, config);
  ASSERT_TRUE(proj.ok()) << proj.error().to_string();
  ASSERT_TRUE(proj->has_value());
  EXPECT_EQ((*proj)->in_features(), 2);
  EXPECT_EQ((*proj)->out_features(), 3);
  EXPECT_TRUE(check_unused_tensors(*root).ok());

  // The speaker codec's record decides the width when present.
  config.speaker_codec = SpeakerCodecConfig{"codec", CodecConfig{}};
  config.speaker_codec->codec.dimension = 4;
  auto wrong = load_speaker_proj(*root, config);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind(), Error::Kind::kTensorLibrary);
}

TEST(BakedInVoices, LoadAndRefuse) {
  TempDir dir;
  const tensor::Linear proj = projection();
  // "v.a" and "v.b" have the two accepted layouts. "v.c" has three dimensions but a leading 2, and
  // "v.d" has only one dimension, so both must be refused.
  auto root = load_weights(write_safetensors(
      dir, "m.safetensors", {{"v.a", {2, 50}}, {"v.b", {1, 2, 50}}, {"v.c", {2, 2, 50}}, {"v.d", {50}}}));
  ASSERT_TRUE(root.ok());

  TTSConfig config = small_config();
  auto none = load_config_voices(*root, config, &proj);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // Both layouts must end as (1, 50, 3), and the result must keep the order of the configuration.
  config.voices = {VoiceConfig{"Ada", {}, "v.a"}, VoiceConfig{"Bo", {}, "v.b"}};
  auto voices = load_config_voices(*root, config, &proj);
  ASSERT_TRUE(voices.ok()) << voices.error().to_string();
  ASSERT_EQ(voices->size(), 2u);
  EXPECT_EQ((*voices)[0].first, "Ada");
  EXPECT_EQ((*voices)[0].second.shape(), (Shape{1, 50, 3}));
  EXPECT_EQ((*voices)[1].first, "Bo");
  EXPECT_EQ((*voices)[1].second.shape(), (Shape{1, 50, 3}));

  struct Case {
    VoiceConfig voice;
    const tensor::Linear* proj;
    std::string error;
  };
  // The errors are prefixes of the real messages, which lets the last case leave out the long
  // advice text. Its voice name contains a quote to show that names are escaped in the label.
  const Case cases[] = {
      {{"Ada", {}, "v.missing"}, &proj, "baked-in voice \"Ada\": tensor `v.missing` not found in the weights"},
      {{"Ada", {}, "v.c"}, &proj, "baked-in voice \"Ada\": tensor `v.c` has shape [2, 2, 50], expected [C, T] or [1, C, T]"},
      {{"Ada", {}, "v.d"}, &proj, "baked-in voice \"Ada\": tensor `v.d` has shape [50], expected [C, T] or [1, C, T]"},
      {{"A\"x", {}, "v.a"}, nullptr,
       "baked-in voice \"A\\\"x\" holds `speaker_wavs` latents, but this checkpoint has no speaker projection"},
  };
  for (const Case& c : cases) {
    config.voices = {c.voice};
    // A voice that loads is put in front, so the failure comes second and must still fail the
    // whole call. Without a projection "Bo" would fail first and change the message, so it is left
    // out there.
    if (c.proj) config.voices.insert(config.voices.begin(), VoiceConfig{"Bo", {}, "v.b"});
    auto r = load_config_voices(*root, config, c.proj);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().kind(), Error::Kind::kInvalidData);
    EXPECT_EQ(r.error().to_string().substr(0, c.error.size()), c.error);
  }
}

TEST(Catalog, PathInside) {
  // Only the text counts: "~" is an ordinary name, and "a..b" is fine because the part is not
  // exactly "..". "voices/" fails because the part after the slash is empty. The NUL case needs
  // the explicit length 3, or the string would end after "a".
  const std::pair<std::string, bool> cases[] = {
      {"voices/a.safetensors", true},  {"a.safetensors", true},      {"~/a.safetensors", true},
      {"a..b/c", true},                {"/abs/a.safetensors", false}, {"../a.safetensors", false},
      {"voices/../a.safetensors", false}, {"./a.safetensors", false}, {"voices//a.safetensors", false},
      {"voices/", false},              {"C:a.safetensors", false},    {"voices\\a.safetensors", false},
      {"", false},                     {std::string("a\0b", 3), false}, {"voices/.", false},
  };
  for (const auto& [name, inside] : cases) EXPECT_EQ(is_path_inside(name), inside) << name;
}

TEST(Catalog, ReadsLinesAndRefusesBadOnes) {
  TempDir dir;
  // Mixes what must be tolerated: CRLF endings, a blank first line, a line of Unicode and ASCII
  // white space, an unknown field, the array form, fields in either order and no final newline.
  // "Ada" appears twice and both entries are kept.
  const fs::path catalog = dir.write(
      "voices.jsonl",
      "\r\n{\"name\":\"Ada\",\"filename\":\"voices/ada.safetensors\",\"extra\":[1]}\r\n"
      "   \xC2\xA0\t\n"
      "  [\"Bo\", \"bo.safetensors\"]\n"
      "{\"filename\":\"ada2.safetensors\",\"name\":\"Ada\"}");
  auto entries = read_voice_catalog(catalog);
  ASSERT_TRUE(entries.ok()) << entries.error().to_string();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "Ada");
  EXPECT_EQ((*entries)[0].path, dir.file("voices/ada.safetensors"));
  EXPECT_EQ((*entries)[1].name, "Bo");
  EXPECT_EQ((*entries)[1].path, dir.file("bo.safetensors"));
  EXPECT_EQ((*entries)[2].path, dir.file("ada2.safetensors"));

  auto empty = parse_voice_catalog("", "c.jsonl");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // "c.jsonl" has no folder part, so the entry's path is just the file name, with nothing put in
  // front.
  auto bare = parse_voice_catalog("{\"name\":\"A\",\"filename\":\"a.st\"}\n", "c.jsonl");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ((*bare)[0].path, fs::path("a.st"));

  const std::pair<std::string, std::string> bad[] = {
      {"\n{\"name\":\"A\"}", "c.jsonl:2: missing field `filename` at line 1 column 12"},
      {"{\"name\":\"A\",\"name\":\"B\",\"filename\":\"a\"}", "c.jsonl:1: duplicate field `name` at line 1 column 18"},
      {"{\"name\":1,\"filename\":\"a\"}", "c.jsonl:1: invalid type: integer `1`, expected a string at line 1 column 9"},
      {"[\"A\"]", "c.jsonl:1: invalid length 1, expected struct Entry with 2 elements at line 1 column 5"},
      {"[\"A\",\"a\",\"b\"]", "c.jsonl:1: trailing characters at line 1 column 10"},
      {"5", "c.jsonl:1: invalid type: integer `5`, expected struct Entry at line 1 column 1"},
      {"{\"name\":\"A\",\"filename\":\"a\"} x", "c.jsonl:1: trailing characters at line 1 column 29"},
      {"\xC2\xA0{\"name\":\"A\",\"filename\":\"a\"}", "c.jsonl:1: expected value at line 1 column 1"},
      {"{\"name\":\"A\",\"filename\":\"../a\"}",
       "c.jsonl:1: voice 'A' names the file '../a', which is not a path inside the catalog"},
      {"{\"name\":\"A\",\"filename\":\"a\\u0000b\"}",
       "c.jsonl:1: voice 'A' names the file 'a\0b', which is not a path inside the catalog"s},
  };
  for (const auto& [text, error] : bad) {
    auto r = parse_voice_catalog(text, "c.jsonl");
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().kind(), Error::Kind::kInvalidData);
    EXPECT_EQ(r.error().to_string(), error);
  }

  auto missing = read_voice_catalog(dir.file("none.jsonl"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), Error::Kind::kIo);
  // The byte 0xE9 followed by a quote is not valid UTF-8. The file is refused while being read, so
  // the kind is Io and not InvalidData as for a bad line.
  auto latin1 = read_voice_catalog(dir.write("l.jsonl", "{\"name\":\"caf\xE9\",\"filename\":\"a\"}"));
  ASSERT_FALSE(latin1.ok());
  EXPECT_EQ(latin1.error().kind(), Error::Kind::kIo);
}

}  // namespace
}  // namespace vask::loader
