/*
 * Checks how configuration text becomes a TTSConfig or an error, and how effective_gelu and
 * codec_resampling treat the values once they are read. Many texts start from one valid
 * configuration that config() assembles from a flow and a codec record; tests then append members
 * or swap one spot through with(). Tables pair each text with its expected message, compared
 * through message() where path and position do not matter and against the full text where they do.
 * Reading from disk is tested in a temporary folder that is removed at the end of the test.
 */
#include "vask/src/checkpoint.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

namespace vask {
namespace {

namespace fs = std::filesystem;

// Ten keys that are enough for a flow record. The optional ones are left out so that tests can see
// their defaults, or add them by replacing the last member, "ldim".
const std::string kFlow =
    R"({"d_model":8,"num_heads":2,"num_layers":1,"dim_feedforward":16,"max_period":10000,)"
    R"("n_bins":10,"lut_dim":4,"flow_dim":8,"flow_depth":1,"ldim":4})";
// The values of kFlow in the order the array form needs. Ten of the record's 16 elements suffice
// because the trailing six have defaults; ReaderErrors shows that nine are refused.
const std::string kFlowArray = "[8,2,1,16,10000,10,4,8,1,4]";
// Enough keys for a codec record, without the four optional ones. The numbers fit together: the
// ratios multiply to 960, 24000 / 960 gives 25 steps a second, and a frame rate of 12.5 therefore
// means resampling by 2.
const std::string kCodec =
    R"({"channels":1,"sample_rate":24000,"frame_rate":12.5,"dimension":32,"quantizer_dimension":32,)"
    R"("quantizer_output_dimension":32,"n_filters":4,"n_residual_layers":1,"ratios":[8,6,5,4],)"
    R"("kernel_size":7,"last_kernel_size":3,"residual_kernel_size":3,"dilation_base":2,"compress":2,)"
    R"("transformer_d_model":32,"transformer_num_heads":2,"transformer_num_layers":1,)"
    R"("transformer_layer_scale":0.01,"transformer_context":250,"transformer_max_period":10000,)"
    R"("transformer_dim_feedforward":64})";
// The values of kCodec in array order, 21 of the record's 25 elements. The order matters, since an
// array carries no names: a swapped pair of integers would still read.
const std::string kCodecArray = "[1,24000,12.5,32,32,32,4,1,[8,6,5,4],7,3,3,2,2,32,2,1,0.01,250,10000,64]";

// A configuration with the four required keys plus `extra` members.
std::string config(const std::string& extra = "", const std::string& flow = kFlow,
                   const std::string& codec = kCodec) {
  // `extra` is pasted directly before the closing brace, so it must bring its own leading comma.
  // Passing "," alone is how the table below produces a trailing comma. `flow` and `codec` may be
  // any JSON value, which lets tests put an array or a boolean there.
  return R"({"flow_lm":)" + flow + R"(,"codec":)" + codec + R"(,"lsd_decode_steps":1,"eos_threshold":-4)" +
         extra + "}";
}

// Replaces the first occurrence of `from` in `s`.
std::string with(std::string s, const std::string& from, const std::string& to) {
  // Only the first match is replaced, so `from` should include the key and its quotes, as in
  // "\"ldim\":4", to hit the intended member.
  const size_t at = s.find(from);
  // A pattern that is not found fails the test but lets it go on with the text unchanged. Without
  // this check a renamed key in kFlow or kCodec would quietly turn a case into a test of the plain
  // configuration.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The reader's message for a configuration text, without the path prefix
// and the position; "ok" when it reads.
std::string message(const std::string& text) {
  auto c = checkpoint::parse_config(text, "c.json");
  if (c.ok()) return "ok";
  // Every text refused here must carry the same error kind, so the tables need to list only the
  // message.
  EXPECT_EQ(c.error().kind(), Error::Kind::kInvalidData);
  std::string m = c.error().to_string();
  const std::string prefix = "cannot parse config \"c.json\": ";
  // A message with another beginning, such as "invalid config ...", is returned whole and so shows
  // up in the comparison.
  if (m.rfind(prefix, 0) != 0) return m;
  m = m.substr(prefix.size());
  // The search runs from the end because the reader's text may quote input that contains the same
  // words; the position is the last part. With no position in the message, rfind gives npos and
  // substr keeps everything.
  return m.substr(0, m.rfind(" at line "));
}

// Pins the defaults for keys that are absent, first with records in object form and then in array
// form.
TEST(ReadConfig, RequiredKeysOnlyGivesDefaults) {
  auto c = checkpoint::parse_config(config(), "c.json");
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_EQ(c->lsd_decode_steps, 1u);
  EXPECT_EQ(c->eos_threshold, -4.0f);
  EXPECT_EQ(c->audio_prompt_min_duration, 10.0f);
  EXPECT_EQ(c->audio_prompt_max_duration, 10.0f);
  EXPECT_FALSE(c->cfg_null_audio_empty);
  EXPECT_FALSE(c->cfg_null_text_empty);
  EXPECT_TRUE(c->prefix_sinks.empty());
  EXPECT_TRUE(c->condition_provider.conditioners.empty());
  EXPECT_TRUE(c->voices.empty());
  EXPECT_TRUE(c->languages.empty());
  // Each of these is an optional tested for presence, so one assertion covers all four: it fails
  // as soon as any of them holds a value.
  EXPECT_FALSE(c->model_id || c->speaker_codec || c->condition_provider.fuser || c->embeddings_ext);
  EXPECT_EQ(c->audio_delay, 0u);

  const FlowLMConfig& f = c->flow_lm;
  EXPECT_EQ(f.d_model, 8u);
  EXPECT_EQ(f.max_period, 10000.0f);
  EXPECT_EQ(f.ldim, 4u);
  EXPECT_FALSE(f.gelu || f.z_dim || f.attn_dim || f.num_kv_heads);
  EXPECT_EQ(f.time_rms_norm, TimeRmsNorm::kRmsVar);
  EXPECT_EQ(f.flow_type, FlowType::kLsd);

  const CodecConfig& k = c->codec;
  EXPECT_EQ(k.sample_rate, 24000u);
  EXPECT_EQ(k.frame_rate, 12.5);
  EXPECT_EQ(k.ratios, (std::vector<uint64_t>{8, 6, 5, 4}));
  EXPECT_EQ(k.transformer_context, 250u);
  EXPECT_FALSE(k.downsample_channel_wise);
  EXPECT_FALSE(k.decoder_dimension || k.inner_dim || k.gelu);

  // The array forms read the same, defaults included.
  auto a = checkpoint::parse_config("[" + kFlowArray + "," + kCodecArray + ",1,-4,null]", "c.json");
  // The outer array has five elements and ends in null because four are too few: ReaderErrors
  // expects "invalid length 4" for the same array without it. The elements after the fifth take
  // their defaults.
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  EXPECT_EQ(a->flow_lm.ldim, 4u);
  EXPECT_EQ(a->flow_lm.time_rms_norm, TimeRmsNorm::kRmsVar);
  EXPECT_EQ(a->codec.ratios, k.ratios);
  EXPECT_EQ(a->audio_prompt_max_duration, 10.0f);
}

// Sets the optional fields as well and mixes the accepted spellings: object and array records,
// enum values as a string or as a one-key object, unknown keys, and repeated names inside maps.
TEST(ReadConfig, EveryFieldIsRead) {
  // {"rms":null} is the object spelling of the variant "rms". An explicit null for attn_dim must
  // leave the optional empty, just as an absent key does.
  const std::string flow = with(kFlow, "\"ldim\":4",
                                R"("ldim":4,"gelu":"erf","time_rms_norm":{"rms":null},)"
                                R"("flow_type":"drifting","z_dim":6,"attn_dim":null,"num_kv_heads":1)");
  // The unknown key "extra" holds nested arrays and objects, so skipping it has to consume a whole
  // value and not just one token.
  const std::string codec = with(kCodec, "\"channels\":1",
                                 R"("channels":1,"gelu":{"tanh":null},"downsample_channel_wise":true,)"
                                 R"("decoder_dimension":16,"inner_dim":null,"extra":[1,{"a":[]}])");
  // The first conditioner puts "lut" before "type", so its payload must be kept until the type is
  // known; its "continuous":5 would be a wrong type for that field but counts as an unknown key in
  // a lut. The second uses the array form, where the type comes first. In prefix_sinks, "b"
  // appears twice and the later [true] must win.
  const std::string extra =
      R"(,"model_id":{"sig":"abc","epoch":3},"audio_prompt_min_duration":2,"audio_prompt_max_duration":1e39,)"
      R"("cfg_null_audio_empty":true,"cfg_null_text_empty":true,)"
      R"("prefix_sinks":{"b":{},"a":{"dropped_token":true},"c":{"dropped_tokens":true},"b":[true]},)"
      R"("speaker_codec":{"prefix":"spk","codec":)" + kCodecArray + R"(},)"
      R"("conditioners":[)"
      R"({"name":"mood","lut":{"n_bins":3,"dim":4,"tokenizer":"noop","possible_values":["a","b"]},)"
      R"("continuous":5,"type":"lut"},)"
      R"(["continuous","speed",[2.5,8]],)"
      R"({"type":"lut","name":"n","lut":[1,2,"noop"]}],)"
      R"("fuser":{"sum":["mood"],"x":1},)"
      R"("voices":[{"name":"Ada","prefix":"v.ada","conditions":{"mood":"a","mood":"b"}},["Bo",{},"v.bo"]],)"
      R"("languages":["en","fr"],"embeddings_ext":["q8"],"audio_delay":2)";
  auto c = checkpoint::parse_config(config(extra, flow, codec), "c.json");
  ASSERT_TRUE(c.ok()) << c.error().to_string();

  EXPECT_EQ(c->flow_lm.gelu, Gelu::kErf);
  EXPECT_EQ(c->flow_lm.time_rms_norm, TimeRmsNorm::kRms);
  EXPECT_EQ(c->flow_lm.flow_type, FlowType::kDrifting);
  EXPECT_EQ(c->flow_lm.z_dim, 6u);
  EXPECT_FALSE(c->flow_lm.attn_dim);
  EXPECT_EQ(c->flow_lm.num_kv_heads, 1u);
  EXPECT_EQ(c->codec.gelu, Gelu::kTanh);
  EXPECT_TRUE(c->codec.downsample_channel_wise);
  EXPECT_EQ(c->codec.decoder_dimension, 16u);
  EXPECT_FALSE(c->codec.inner_dim);

  ASSERT_TRUE(c->model_id);
  EXPECT_EQ(c->model_id->sig, "abc");
  EXPECT_EQ(c->model_id->epoch, 3u);
  EXPECT_EQ(c->audio_prompt_min_duration, 2.0f);
  // 1e39 fits a double but lies above the largest float, about 3.4e38. It is accepted and becomes
  // infinity, unlike 1e999, which is out of range for a double and is refused.
  EXPECT_TRUE(std::isinf(c->audio_prompt_max_duration));
  EXPECT_TRUE(c->cfg_null_audio_empty && c->cfg_null_text_empty);

  // Ordered by name; a repeated name replaces the earlier entry; the plural
  // key is not the field.
  ASSERT_EQ(c->prefix_sinks.size(), 3u);
  // The checks walk the map with ++it, so each one depends on those before it. The input order b,
  // a, c shows that the order comes from the names.
  auto it = c->prefix_sinks.begin();
  EXPECT_EQ(it->first, "a");
  EXPECT_TRUE(it->second.dropped_token);
  EXPECT_EQ((++it)->first, "b");
  EXPECT_TRUE(it->second.dropped_token);
  EXPECT_EQ((++it)->first, "c");
  EXPECT_FALSE(it->second.dropped_token);

  ASSERT_TRUE(c->speaker_codec);
  EXPECT_EQ(c->speaker_codec->prefix, "spk");
  // The last element of the array form, which would be wrong if any earlier element were skipped
  // or read twice.
  EXPECT_EQ(c->speaker_codec->codec.transformer_dim_feedforward, 64u);

  ASSERT_EQ(c->condition_provider.conditioners.size(), 3u);
  // get_if returns null when the variant holds the other type, hence the ASSERT_NE before the
  // pointer is used.
  const auto* mood = std::get_if<ConditionerConfig::Lut>(&c->condition_provider.conditioners[0].kind);
  ASSERT_NE(mood, nullptr);
  EXPECT_EQ(mood->name, "mood");
  EXPECT_EQ(mood->lut.n_bins, 3u);
  EXPECT_EQ(mood->lut.tokenizer, "noop");
  EXPECT_EQ(mood->lut.possible_values, (std::vector<std::string>{"a", "b"}));
  const auto* speed = std::get_if<ConditionerConfig::Continuous>(&c->condition_provider.conditioners[1].kind);
  ASSERT_NE(speed, nullptr);
  EXPECT_EQ(c->condition_provider.conditioners[1].name(), "speed");
  EXPECT_EQ(speed->continuous.scale_factor, 2.5f);
  EXPECT_EQ(speed->continuous.dim, 8u);
  // The array [2.5,8] stops after two of three elements, so the period comes from the default.
  EXPECT_EQ(speed->continuous.max_period, 10000.0f);
  const auto* n = std::get_if<ConditionerConfig::Lut>(&c->condition_provider.conditioners[2].kind);
  ASSERT_NE(n, nullptr);
  // The lut array [1,2,"noop"] has no fourth element, which leaves the optional absent and not an
  // empty list.
  EXPECT_FALSE(n->lut.possible_values);

  ASSERT_TRUE(c->condition_provider.fuser);
  EXPECT_EQ(c->condition_provider.fuser->sum, (std::vector<std::string>{"mood"}));
  ASSERT_EQ(c->voices.size(), 2u);
  EXPECT_EQ(c->voices[0].name, "Ada");
  EXPECT_EQ(c->voices[0].prefix, "v.ada");
  // "mood" is given twice, as "a" and then "b". Names in a map follow the last value, whereas a
  // repeated key of a record is an error.
  EXPECT_EQ(c->voices[0].conditions.at("mood"), "b");
  // The array form of a voice is name, conditions, prefix, so the prefix is the third element even
  // though the object above writes it second.
  EXPECT_EQ(c->voices[1].prefix, "v.bo");
  EXPECT_TRUE(c->voices[1].conditions.empty());
  EXPECT_EQ(c->languages, (std::vector<std::string>{"en", "fr"}));
  EXPECT_EQ(c->embeddings_ext, (std::vector<std::string>{"q8"}));
  EXPECT_EQ(c->audio_delay, 2u);

  // A copy is deep and equal.
  TTSConfig copy = *c;
  EXPECT_EQ(copy.voices[0].conditions, c->voices[0].conditions);

  // An empty object gives a fuser that is present with an empty sum. That differs from leaving the
  // key out, where the optional itself stays empty.
  auto empty_fuser = checkpoint::parse_config(config(R"(,"fuser":{})"), "c.json");
  ASSERT_TRUE(empty_fuser.ok());
  ASSERT_TRUE(empty_fuser->condition_provider.fuser);
  EXPECT_TRUE(empty_fuser->condition_provider.fuser->sum.empty());
}

// Fixes the exact wording of reader errors for each kind of record, along with unusual texts that
// must still be accepted.
TEST(ReadConfig, ReaderErrors) {
  // Has no closing brace: each case that uses it appends its own lsd_decode_steps and the brace.
  const std::string base_no_lsd =
      R"({"flow_lm":)" + kFlow + R"(,"codec":)" + kCodec + R"(,"eos_threshold":0.5)";
  struct Case {
    std::string text;
    // The expected result of message(): the reader's text without path and position, or "ok" when
    // the text must read.
    std::string error;
  };
  // Some rules the cases pin down: with several keys missing, the first in record order is named,
  // so {"eos_threshold":1} reports flow_lm. A count must be written as an integer, so 8.0 is
  // refused while 18446744073709551615, or 2^64 - 1, reads. Unknown keys may repeat. Too many
  // elements give "trailing characters" in most records, but inside a conditioner they give an
  // "invalid length" text, and there the type is not counted: ["lut","a",[3,4,"noop"],1] has
  // length 3.
  const Case cases[] = {
      {"{}", "missing field `flow_lm`"},
      {R"({"flow_lm":)" + kFlow + R"(,"codec":)" + kCodec + "}", "missing field `lsd_decode_steps`"},
      {R"({"eos_threshold":1})", "missing field `flow_lm`"},
      {config(R"(,"eos_threshold":-4)"), "duplicate field `eos_threshold`"},
      {config(R"(,"x":1,"x":{"deep":[[[[{"y":null}]]]]})"), "ok"},
      {config(R"(,"x":[1,})"), "expected value"},
      {config(R"(,"model_id":null)"), "ok"},
      {config(R"(,"model_id":{"sig":"a"})"), "missing field `epoch`"},
      {base_no_lsd + R"(,"lsd_decode_steps":8.0})", "invalid type: floating point `8.0`, expected usize"},
      {base_no_lsd + R"(,"lsd_decode_steps":-1})", "invalid value: integer `-1`, expected usize"},
      {base_no_lsd + R"(,"lsd_decode_steps":18446744073709551615})", "ok"},
      {config(R"(,"cfg_null_audio_empty":1)"), "invalid type: integer `1`, expected a boolean"},
      {config(R"(,"audio_delay":null)"), "invalid type: null, expected usize"},
      {config(R"(,"audio_prompt_min_duration":null)"), "invalid type: null, expected f32"},
      {config(R"(,"prefix_sinks":[])"), "invalid type: sequence, expected a map"},
      {config(R"(,"prefix_sinks":{"a":5})"), "invalid type: integer `5`, expected struct PrefixSinkConfig"},
      {config(R"(,"languages":"en")"), "invalid type: string \"en\", expected a sequence"},
      {config(R"(,"embeddings_ext":null)"), "ok"},
      {config(R"(,"voices":[{"name":"a"}])"), "missing field `prefix`"},
      {config(R"(,"voices":[["a"]])"), "invalid length 2, expected struct VoiceConfig with 3 elements"},
      {config(R"(,"speaker_codec":{"codec":5})"), "invalid type: integer `5`, expected struct CodecConfig"},
      {config() + "x", "trailing characters"},
      {config(",") , "trailing comma"},
      {"\"x\"", "invalid type: string \"x\", expected struct TTSConfig"},
      {"5", "invalid type: integer `5`, expected struct TTSConfig"},
      {"[" + kFlowArray + "," + kCodecArray + ",8,0.5]",
       "invalid length 4, expected struct TTSConfig with 17 elements"},
      {"[" + kFlowArray + "," + kCodecArray + ",8,0.5,null,1,1,false,false,{},null,[],null,[],[],null,0,1]",
       "trailing characters"},
      // Flow model record.
      {config("", with(kFlow, "\"ldim\":4", R"("ldim":4,"gelu":null)")), "ok"},
      {config("", with(kFlow, "\"ldim\":4", R"("ldim":4,"time_rms_norm":null)")), "expected value"},
      {config("", with(kFlow, "\"ldim\":4", R"("ldim":4,"flow_type":null)")), "expected value"},
      {config("", with(kFlow, "\"ldim\":4", R"("ldim":4,"time_rms_norm":{"rms":0})")),
       "invalid type: integer `0`, expected unit"},
      {config("", with(kFlow, "\"ldim\":4", R"("ldim":4,"time_rms_norm":{})")), "expected value"},
      {config("", with(kFlow, "\"ldim\":4", R"("ldim":4,"time_rms_norm":{"rms":null,"rms_var":null})")),
       "expected value"},
      {config("", with(kFlow, "\"ldim\":4", R"("ldim":4,"time_rms_norm":"RMS")")),
       "unknown variant `RMS`, expected `rms` or `rms_var`"},
      {config("", with(kFlow, "\"ldim\":4", R"("ldim":4,"flow_type":" lsd")")),
       "unknown variant ` lsd`, expected one of `lsd`, `drifting`, `pointwise`"},
      {config("", with(kFlow, "\"ldim\":4", R"("ldim":4,"gelu":"Erf")")),
       "unknown variant `Erf`, expected `tanh` or `erf`"},
      {config("", with(kFlow, "\"n_bins\":10", R"("n_bins":2.0)")),
       "invalid type: floating point `2.0`, expected usize"},
      {config("", with(kFlow, "\"d_model\":8", R"("d_model":8,"d_model":8)")), "duplicate field `d_model`"},
      {config("", with(kFlow, "\"ldim\":4", R"("ldim":4,"x":["s",{}])")), "ok"},
      {config("", "[8,2,1,16,10000,10,4,8,1]"), "invalid length 9, expected struct FlowLMConfig with 16 elements"},
      {config("", "[8,2,1,16,10000,10,4,8,1,4,null,\"rms\",\"pointwise\",null,null,null,1]"),
       "trailing characters"},
      {config("", "true"), "invalid type: boolean `true`, expected struct FlowLMConfig"},
      // Codec record.
      {config("", kFlow, with(kCodec, "\"ratios\":[8,6,5,4]", R"("ratios":[])")), "ok"},
      {config("", kFlow, with(kCodec, "\"ratios\":[8,6,5,4]", R"("ratios":5)")),
       "invalid type: integer `5`, expected a sequence"},
      {config("", kFlow, with(kCodec, "\"ratios\":[8,6,5,4]", R"("ratios":null)")),
       "invalid type: null, expected a sequence"},
      {config("", kFlow, with(kCodec, "\"frame_rate\":12.5", R"("frame_rate":12)")), "ok"},
      {config("", kFlow, with(kCodec, "\"sample_rate\":24000", R"("sample_rate":24000.0)")),
       "invalid type: floating point `24000.0`, expected usize"},
      {config("", kFlow, with(kCodec, "\"transformer_layer_scale\":0.01,", "")),
       "missing field `transformer_layer_scale`"},
      {config("", kFlow, "[1,24000,12.5,32,32,32,4,1,[8,6,5,4],7,3,3,2,2,32,2,1,0.01,250,10000]"),
       "invalid length 20, expected struct CodecConfig with 25 elements"},
      {config("", kFlow, with(kCodec, "\"channels\":1", R"("channels":1,"gelu":5)")), "expected value"},
      // Conditioner and fuser records.
      {config(R"(,"conditioners":[5])"), "invalid type: integer `5`, expected internally tagged enum ConditionerConfig"},
      {config(R"(,"conditioners":[{"name":"a"}])"), "missing field `type`"},
      {config(R"(,"conditioners":[[]])"), "missing field `type`"},
      {config(R"(,"conditioners":[{"type":"LUT"}])"), "unknown variant `LUT`, expected `lut` or `continuous`"},
      {config(R"(,"conditioners":[{"type":1}])"), "invalid type: integer `1`, expected variant identifier"},
      {config(R"(,"conditioners":[{"type":{"lut":null}}])"), "invalid type: map, expected variant identifier"},
      {config(R"(,"conditioners":[{"type":"lut","x":1,"type":"lut"}])"), "duplicate field `type`"},
      {config(R"(,"conditioners":[{"type":"lut","name":"a"}])"), "missing field `lut`"},
      {config(R"(,"conditioners":[{"lut":[1,2,"noop"],"type":"lut"}])"), "missing field `name`"},
      {config(R"(,"conditioners":[{"type":"lut","name":"a","name":"b","lut":[1,2,"noop"]}])"),
       "duplicate field `name`"},
      {config(R"(,"conditioners":[{"type":"lut","name":"a","lut":[1,2,"noop"],"x":[}])"), "expected value"},
      {config(R"(,"conditioners":[["lut","a"]])"),
       "invalid length 1, expected struct variant ConditionerConfig::Lut with 2 elements"},
      {config(R"(,"conditioners":[["lut","a",[3,4,"noop"],1]])"), "invalid length 3, expected 2 elements in sequence"},
      {config(R"(,"conditioners":[{"type":"lut","name":"a","lut":[3,4]}])"),
       "invalid length 2, expected struct LutConditionerConfig with 4 elements"},
      {config(R"(,"conditioners":[{"type":"lut","name":"a","lut":[3,4,"noop",null,5]}])"),
       "invalid length 5, expected 4 elements in sequence"},
      {config(R"(,"conditioners":[{"type":"continuous","name":"a","continuous":[1]}])"),
       "invalid length 1, expected struct ContinuousConditionerConfig with 3 elements"},
      {config(R"(,"conditioners":[{"type":"continuous","name":"a","continuous":{"dim":4}}])"),
       "missing field `scale_factor`"},
      {config(R"(,"conditioners":[{"type":"lut","name":"a","lut":"x"}])"),
       "invalid type: string \"x\", expected struct LutConditionerConfig"},
      {config(R"(,"conditioners":[{"type":"lut","name":"a","lut":{"n_bins":-1,"dim":2,"tokenizer":"noop"}}])"),
       "invalid value: integer `-1`, expected usize"},
      {config(R"(,"conditioners":[{"type":"lut","name":"a","lut":{"n_bins":2.5,"dim":2,"tokenizer":"noop"}}])"),
       "invalid type: floating point `2.5`, expected usize"},
      {config(R"(,"conditioners":[{"type":"lut","name":"a","lut":{"n_bins":1,"dim":"2","tokenizer":"noop"}}])"),
       "invalid type: string \"2\", expected usize"},
      {config(R"(,"conditioners":[{"type":"continuous","name":"a","continuous":{"scale_factor":1,"dim":4,"dim":4}}])"),
       "duplicate field `dim`"},
      {config(R"(,"fuser":5)"), "invalid type: integer `5`, expected struct FuserConfig"},
      {config(R"(,"fuser":{"sum":[],"sum":[]})"), "duplicate field `sum`"},
      {config(R"(,"fuser":[["a"],1])"), "trailing characters"},
  };
  // EXPECT keeps the loop going after a mismatch, and the printed text tells which case failed, as
  // the table has no names.
  for (const Case& c : cases) EXPECT_EQ(message(c.text), c.error) << c.text;
}

// Compares whole messages, so that the path quoting and the line and column stay fixed too.
TEST(ReadConfig, PositionsAndPathQuoting) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "cannot parse config \"c.json\": EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "cannot parse config \"c.json\": expected value at line 1 column 1"},
      {"{\n  \"x\": 1\n}", "cannot parse config \"c.json\": missing field `flow_lm` at line 3 column 1"},
  };
  for (const Case& c : cases) {
    auto r = checkpoint::parse_config(c.text, "c.json");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // The path holds a quote, a backslash, a tab and the byte 0xFF, which is not UTF-8. The hex
  // escape ends at the dot because that is not a hex digit; a name starting with a letter from a
  // to f would be swallowed by it.
  auto r = checkpoint::parse_config("", "dir/\"q\"\\\t\xFF.json");
  ASSERT_FALSE(r.ok());
  // The first 49 characters end just after "EOF": 44 for the words and the quoted path, two for
  // the colon and space, three for the word. Quotes, backslash and tab get short escapes, the
  // invalid byte a hex one.
  EXPECT_EQ(r.error().to_string().substr(0, 49), "cannot parse config \"dir/\\\"q\\\"\\\\\\t\\xFF.json\": EOF");
}

// Covers values that are valid JSON of the right type but are refused after parsing, with a
// message that names the field by its full path.
TEST(ReadConfig, CodecValuesTheModelCannotRunAreRefused) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The 1e999 case differs: the number itself cannot be represented, so the reader refuses it and
  // the message has a position. In that text 210 characters come before the number, and its five
  // characters end at column 215. The last case shows that the speaker codec is held to the same
  // rule under its own field name.
  const Case cases[] = {
      {config("", kFlow, with(kCodec, "\"frame_rate\":12.5", "\"frame_rate\":0")),
       "invalid config \"c.json\": `codec.frame_rate` is 0.0; it must be a finite number above 0"},
      {config("", kFlow, with(kCodec, "\"frame_rate\":12.5", "\"frame_rate\":-3")),
       "invalid config \"c.json\": `codec.frame_rate` is -3.0; it must be a finite number above 0"},
      {config("", kFlow, with(kCodec, "\"frame_rate\":12.5", "\"frame_rate\":1e999")),
       "cannot parse config \"c.json\": number out of range at line 1 column 215"},
      {config("", kFlow, with(kCodec, "\"transformer_context\":250", "\"transformer_context\":0")),
       "invalid config \"c.json\": `codec.transformer_context` is 0; it must be at least 1"},
      {config(R"(,"speaker_codec":{"prefix":"s","codec":)" +
              with(kCodec, "\"transformer_context\":250", "\"transformer_context\":0") + "}"),
       "invalid config \"c.json\": `speaker_codec.codec.transformer_context` is 0; it must be at least 1"},
  };
  for (const Case& c : cases) {
    auto r = checkpoint::parse_config(c.text, "c.json");
    // A fatal check, because error() is used on the lines after it.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind(), Error::Kind::kInvalidData);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

// Owns a fresh folder for one test and deletes it with its contents when the object goes out of
// scope, also when an ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string and not a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "vask_checkpoint_XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& bytes) const {
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before the path is returned, so a caller can read it at once. Binary mode keeps the
    // bytes as given.
    std::ofstream(path_ / name, std::ios::binary) << bytes;
    return path_ / name;
  }

 private:
  fs::path path_;
};

// Runs read_config on real files and separates its three kinds of failure: not found, other read
// errors, and text that reads but does not parse.
TEST(ReadConfig, FileErrors) {
  TempDir dir;
  auto ok = checkpoint::read_config(dir.write("config.json", config()));
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(ok->flow_lm.d_model, 8u);

  // The parent folder is missing as well, which must give the same error as a missing file.
  const fs::path missing = dir.path() / "nope" / "config.json";
  auto nf = checkpoint::read_config(missing);
  ASSERT_FALSE(nf.ok());
  EXPECT_EQ(nf.error().kind(), Error::Kind::kNotFound);
  EXPECT_EQ(nf.error().to_string(),
            "cannot read config \"" + missing.string() + "\": No such file or directory (os error 2)");

  auto is_dir = checkpoint::read_config(dir.path());
  ASSERT_FALSE(is_dir.ok());
  EXPECT_EQ(is_dir.error().kind(), Error::Kind::kIo);
  // Apart from a missing file, read errors pass on the system's text without the path in front.
  EXPECT_EQ(is_dir.error().to_string(), "Is a directory (os error 21)");

  // 0xE9 opens a multi-byte sequence in UTF-8, but the next byte is a plain quote, so the text is
  // invalid.
  auto latin1 = checkpoint::read_config(dir.write("latin1.json", "{\"a\": \"caf\xE9\"}"));
  ASSERT_FALSE(latin1.ok());
  EXPECT_EQ(latin1.error().kind(), Error::Kind::kIo);
  // Invalid UTF-8 is a read failure: the outer kind is kIo, and kInvalidData appears only on the
  // inner I/O error. The "{}" file below reads well and fails in parsing, so there the outer kind
  // is kInvalidData.
  EXPECT_EQ(latin1.error().io_error().kind(), tensor::IoKind::kInvalidData);
  EXPECT_EQ(latin1.error().to_string(), "stream did not contain valid UTF-8");

  auto bad = checkpoint::read_config(dir.write("bad.json", "{}"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), Error::Kind::kInvalidData);
}

// A configured choice wins whatever the flag says. The flag decides only when nothing is
// configured: true gives erf, false gives tanh.
TEST(Config, EffectiveGelu) {
  EXPECT_EQ(effective_gelu(std::nullopt, true), Gelu::kErf);
  EXPECT_EQ(effective_gelu(std::nullopt, false), Gelu::kTanh);
  EXPECT_EQ(effective_gelu(Gelu::kTanh, true), Gelu::kTanh);
  EXPECT_EQ(effective_gelu(Gelu::kErf, false), Gelu::kErf);
}

// Checks when a codec needs resampling, and by what stride, using bare CodecConfig values that
// never pass through the reader.
TEST(Config, CodecResampling) {
  struct Case {
    uint64_t sample_rate;
    std::vector<uint64_t> ratios;
    double frame_rate;
    int64_t stride;  // 0: no resampling, -1: refused
  };
  // The ratios {8, 100} multiply to 800, so 16000 / 800 gives 20 steps a second. A rate of 19.995
  // is within 0.01 of that and needs no resampling; 10 gives stride 2; 15 gives 1.33, cut to 1; 50
  // gives 0.4, cut to 0 and refused. Empty ratios multiply to 1. Two ratios of 2^40 overflow 64
  // bits, and a sample rate of 0 gives stride 0.
  const Case cases[] = {
      {16000, {8, 100}, 20.0, 0},    {16000, {8, 100}, 19.995, 0}, {16000, {8, 100}, 10.0, 2},
      {16000, {8, 100}, 15.0, 1},    {24000, {8, 6, 5, 4}, 25.0, 0}, {24000, {8, 6, 5, 4}, 12.5, 2}, {24000, {}, 12000.0, 2},
      {16000, {8, 100}, 50.0, -1},   {16000, {0}, 20.0, -1},       {16000, {1ull << 40, 1ull << 40}, 20.0, -1},
      {0, {1}, 20.0, -1},
  };
  for (const Case& c : cases) {
    CodecConfig codec;
    codec.sample_rate = c.sample_rate;
    codec.ratios = c.ratios;
    codec.frame_rate = c.frame_rate;
    auto r = codec_resampling(codec);
    if (c.stride < 0) {
      EXPECT_FALSE(r.ok()) << c.frame_rate;
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    if (c.stride == 0) {
      // The result nests an optional: ok() with no value means the rates already agree, which is
      // not an error.
      EXPECT_FALSE(r->has_value()) << c.frame_rate;
    } else {
      ASSERT_TRUE(r->has_value()) << c.frame_rate;
      EXPECT_EQ((*r)->stride, static_cast<uint64_t>(c.stride));
      EXPECT_EQ((*r)->kernel, 2 * static_cast<uint64_t>(c.stride));
    }
  }
}

}  // namespace
}  // namespace vask
