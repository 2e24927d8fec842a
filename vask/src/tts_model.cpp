/*
 * Turns text and an optional voice into audio in stages: text clean-up, prompting a transformer,
 * sampling latent frames one step at a time, and decoding them through the codec. The prompt
 * methods keep nothing from the transformer but the change to the caller's TTSState, so prompts
 * have to go in before the generation steps that build on them. Loaded weights and settings stay
 * in the model, while progress through an utterance lives in the state arguments. A separate
 * encoder path turns voice samples into projected frames of the kind prompt_audio accepts.
 * Failures travel back as Result or Status values, and the first one ends the call.
 */
#include "vask/src/tts_model.h"

#include <unordered_map>
#include <utility>

#include "base/white_space.h"
#include "json/reader.h"
#include "tensor/ops.h"
#include "vask/src/error.h"
#include "vask/src/loader.h"
#include "vask/src/preprocess/unicode.h"

namespace vask {

using tensor::Pool;
using tensor::Tensor;
using tensor::WeightPath;

namespace {

constexpr std::string_view kSinkNeedsNullAudio =
    "a checkpoint with prefix_sinks needs cfg_null_audio_empty: true";
constexpr std::string_view kNoNullText = "Model does not support null text prompt";

// Tensor shapes are signed, while config sizes are unsigned. Without the range check a value such
// as 2^63 would turn negative in the cast and end up as a tensor dimension.
tensor::Result<int64_t> signed_size(uint64_t v, std::string_view what) {
  if (v > static_cast<uint64_t>(INT64_MAX)) return tensor::fail(std::string(what) + " is too large");
  return static_cast<int64_t>(v);
}

// The speaker projection through the loader, its failure back in the tensor
// library's terms.
tensor::Result<std::optional<tensor::Linear>> speaker_projection(const WeightPath& root,
                                                                 const TTSConfig& config) {
  // An empty optional counts as success here. TTSModel::load accepts a model without the
  // projection, while CodecEnc::load turns the same result into an error.
  auto proj = loader::load_speaker_proj(root, config);
  if (!proj.ok()) return base::unexpected(Error::into_tensor_error(std::move(proj).error()));
  return std::move(*proj);
}

tensor::Result<PrefixSink> load_sink(const WeightPath& root, std::string_view slot,
                                     const PrefixSinkConfig& config, int64_t d_model) {
  const WeightPath path = root.pp(slot);
  PrefixSink sink;
  // The shape {1, 1, d_model} makes a sink exactly one sequence step, so the prompt methods can
  // join it to embeddings along dimension 1.
  ASSIGN_OR_RETURN(sink.sink, path.get("sink", {1, 1, d_model}));
  // The second tensor is requested only when the config announces it; otherwise sink_dropped stays
  // unset and the checkpoint need not contain it.
  if (config.dropped_token) {
    ASSIGN_OR_RETURN(Tensor dropped, path.get("sink_dropped", {1, 1, d_model}));
    sink.sink_dropped = std::move(dropped);
  }
  return sink;
}

}  // namespace

// The codec passed in may be the speaker codec rather than config.codec, but the default still
// depends on whether the whole model's config has a model_id. Both the decoder and the encoder
// load through here, so they follow the same rule.
CodecConfig with_gelu_default(CodecConfig codec, const TTSConfig& config) {
  codec.gelu = effective_gelu(codec.gelu, config.model_id.has_value());
  return codec;
}

// ------------------------------------------------------------ loading

tensor::Result<TTSModel> TTSModel::load(const WeightPath& root, std::shared_ptr<const Tokenizer> tokenizer,
                                        const TTSConfig& config, const ConditionValues& condition_values,
                                        tensor::DType weight_kind) {
  TTSModel m;
  ASSIGN_OR_RETURN(m.flow_lm_, FlowLM::load(root.pp("flow_lm"), std::move(tokenizer), config.flow_lm,
                                            config.condition_provider, config.lsd_decode_steps,
                                            config.model_id.has_value(), condition_values, weight_kind));
  ASSIGN_OR_RETURN(m.codec_, CodecDecoder::load(root.pp("codec"), with_gelu_default(config.codec, config)));
  ASSIGN_OR_RETURN(m.speaker_proj_, speaker_projection(root, config));
  ASSIGN_OR_RETURN(int64_t d_model, signed_size(config.flow_lm.d_model, "the config's d_model"));
  // An unknown key is an error rather than being skipped, so a config cannot ask for a sink that
  // the prompts would then silently leave out.
  for (const auto& [key, sink_config] : config.prefix_sinks) {
    if (key == kSpeakerSinkKey) {
      ASSIGN_OR_RETURN(m.speaker_sink_, load_sink(root, kSpeakerSinkPath, sink_config, d_model));
    } else if (key == kTextSinkKey) {
      ASSIGN_OR_RETURN(m.text_sink_, load_sink(root, kTextSinkPath, sink_config, d_model));
    } else {
      return tensor::fail("unsupported prefix sink " + json::quote(key));
    }
  }
  if (!config.prefix_sinks.empty() && !config.cfg_null_audio_empty) {
    return tensor::fail(std::string(kSinkNeedsNullAudio));
  }
  // The step count also went to FlowLM::load above; this copy is what the generate methods pass
  // along on every sampling call.
  m.lsd_decode_steps_ = config.lsd_decode_steps;
  m.eos_threshold_ = config.eos_threshold;
  m.cfg_null_text_empty_ = config.cfg_null_text_empty;
  return m;
}

// ------------------------------------------------------------ prompts

tensor::Result<Tensor> TTSModel::empty_text() const {
  // Zero steps but full model width: joined along dimension 1 with a {1, 5, w} embedding, it
  // yields {1, 5, w}. The width must match even though there is no data.
  ASSIGN_OR_RETURN(int64_t w, signed_size(d_model(), "the model width"));
  return Tensor::zeros({1, 0, w});
}

tensor::Result<Tensor> TTSModel::empty_latents() const {
  ASSIGN_OR_RETURN(int64_t ldim, signed_size(flow_lm_.ldim(), "the latent width"));
  return Tensor::zeros({1, 0, ldim});
}

tensor::Result<TTSState> TTSModel::init_flow_lm_state(uint64_t batch, uint64_t seq_budget) const {
  return flow_lm_.init_state(batch, seq_budget);
}

// Text comes first and projected latents after it, along the sequence dimension. Text must already
// have model width, since only the latents pass through input_linear. The transformer's output is
// discarded because a prompt matters only for what it leaves in transformer_state.
tensor::Status TTSModel::run_backbone_and_increment(TTSState& state, const Tensor& text,
                                                    const Tensor& latents, Pool& pool) const {
  ASSIGN_OR_RETURN(Tensor projected, flow_lm_.input_linear().forward(latents, pool));
  const Tensor parts[] = {text, projected};
  ASSIGN_OR_RETURN(Tensor sequence, tensor::ops::cat(parts, 1));
  // Nothing to feed: the state stays where it is.
  if (sequence.dim(1) == 0) return {};
  ASSIGN_OR_RETURN(Tensor dropped, flow_lm_.transformer().forward(sequence, state.transformer_state, pool));
  (void)dropped;
  return {};
}

// The voice embedding travels in the text slot because it already has model width, and the latents
// slot gets zero steps. With a speaker sink the order is sink, then embedding.
tensor::Status TTSModel::prompt_audio(TTSState& state, const Tensor& embedding, Pool& pool) const {
  ASSIGN_OR_RETURN(Tensor latents, empty_latents());
  ASSIGN_OR_RETURN(Tensor empty, empty_text());
  Tensor text;
  if (!speaker_sink_) {
    const Tensor parts[] = {empty, embedding};
    ASSIGN_OR_RETURN(text, tensor::ops::cat(parts, 1));
  } else {
    // The rank is checked before dim(1) is read below, which needs a three-dimensional tensor to
    // mean the number of steps.
    if (!embedding.defined() || embedding.rank() != 3) {
      return tensor::fail("unexpected rank, expected 3, got " + std::to_string(embedding.rank()) + " (" +
                          embedding.shape_string() + ")");
    }
    const Tensor parts[] = {empty, speaker_sink_->choose(embedding.dim(1) == 0), embedding};
    ASSIGN_OR_RETURN(text, tensor::ops::cat(parts, 1));
  }
  return run_backbone_and_increment(state, text, latents, pool);
}

// Without a speaker sink the state is left untouched. With one, a zero-length embedding goes
// through prompt_audio, which calls choose(true) and feeds a single sink step.
tensor::Status TTSModel::prompt_no_voice(TTSState& state, Pool& pool) const {
  if (!speaker_sink_) return {};
  ASSIGN_OR_RETURN(Tensor empty, empty_text());
  return prompt_audio(state, empty, pool);
}

tensor::Status TTSModel::prompt_text(TTSState& state, std::span<const TokenId> ids, Pool& pool) const {
  ASSIGN_OR_RETURN(Tensor text, flow_lm_.conditioner().embed_tokens(ids));
  if (text_sink_) {
    // The sink goes in front of the tokens, and choose is told whether the token list is empty,
    // mirroring how prompt_audio treats an empty voice.
    const Tensor parts[] = {text_sink_->choose(ids.empty()), text};
    ASSIGN_OR_RETURN(text, tensor::ops::cat(parts, 1));
  }
  ASSIGN_OR_RETURN(Tensor latents, empty_latents());
  return run_backbone_and_increment(state, text, latents, pool);
}

// The order of the cases decides the result: a text sink wins over cfg_null_text_empty_, which
// wins over the learnt padding. The middle case succeeds without advancing the state, and a model
// with none of the three gets an error.
tensor::Status TTSModel::prompt_text_null(TTSState& state, Pool& pool) const {
  Tensor text;
  if (text_sink_) {
    text = text_sink_->choose(true);
  } else if (cfg_null_text_empty_) {
    return {};
  } else if (const std::optional<Tensor>& padding = flow_lm_.conditioner().learnt_padding()) {
    text = *padding;
  } else {
    return tensor::fail(std::string(kNoNullText));
  }
  ASSIGN_OR_RETURN(Tensor latents, empty_latents());
  return run_backbone_and_increment(state, text, latents, pool);
}

// ------------------------------------------------------------ generation

tensor::Result<LatentFrame> TTSModel::generate_step_cfg(TTSState& state, TTSState& null_state,
                                                        const std::optional<Tensor>& prev, float cfg_coef,
                                                        Rng& rng, Pool& pool) const {
  // The text was consumed by the earlier prompt calls, so a step carries only the previous latent,
  // or the start input when prev is empty. The two states advance as a pair and must belong to the
  // same utterance.
  ASSIGN_OR_RETURN(Tensor text, empty_text());
  const StepInput input = prev ? StepInput::previous(*prev) : StepInput::start(1);
  return flow_lm_.sample_next_latent_cfg(input, text, state, cfg_coef, eos_threshold_, null_state,
                                         lsd_decode_steps_, rng, pool);
}

tensor::Result<LatentSample> TTSModel::generate_step_parts(TTSState& state, const std::optional<Tensor>& prev,
                                                           Rng& rng, Pool& pool) const {
  ASSIGN_OR_RETURN(Tensor text, empty_text());
  const StepInput input = prev ? StepInput::previous(*prev) : StepInput::start(1);
  return flow_lm_.sample_next_latent_parts(input, text, state, lsd_decode_steps_, rng, pool);
}

tensor::Result<Tensor> TTSModel::decode_latent(const Tensor& latents, CodecDecoderState& state,
                                               Pool& pool) const {
  // Undoes the normalisation of the latents: with a deviation of 2 and a mean of 1, a value of 0.5
  // becomes 0.5 * 2 + 1 = 2. The scaling has to come before the shift, and both before the
  // transpose, while the latent width is still the last dimension.
  ASSIGN_OR_RETURN(Tensor scaled, tensor::ops::mul(latents, flow_lm_.emb_std()));
  ASSIGN_OR_RETURN(Tensor shifted, tensor::ops::add(scaled, flow_lm_.emb_mean()));
  ASSIGN_OR_RETURN(Tensor channels_first, shifted.transpose(1, 2));
  ASSIGN_OR_RETURN(channels_first, channels_first.contiguous());
  ASSIGN_OR_RETURN(Tensor projected, codec_.quantizer().forward(channels_first, pool));
  return codec_.decode_from_latent_step(state, projected, pool);
}

// ------------------------------------------------------------ voice encoder

std::string CodecEnc::weight_prefix(const TTSConfig& config) {
  return config.speaker_codec ? config.speaker_codec->prefix : std::string("codec");
}

// Looks up a single tensor name, by default codec.encoder.model.0.conv.weight, so callers can ask
// whether an encoder exists before trying to load it.
bool CodecEnc::present(const WeightPath& root, const TTSConfig& config) {
  return root.contains(weight_prefix(config) + ".encoder.model.0.conv.weight");
}

tensor::Result<CodecEnc> CodecEnc::load(const WeightPath& root, const TTSConfig& config) {
  const std::string prefix = weight_prefix(config);
  const CodecConfig& codec = config.speaker_codec ? config.speaker_codec->codec : config.codec;
  CodecEnc enc;
  // The encoder and downsample weights are registered as deferred before CodecEncoder::load asks
  // for them. encode_audio loads them before it runs the encoder, so that call can fail on weight
  // loading too.
  enc.weights_ = root.store().defer({prefix + ".encoder", prefix + ".downsample"});
  ASSIGN_OR_RETURN(enc.encoder_, CodecEncoder::load(root.pp(prefix), with_gelu_default(codec, config)));
  ASSIGN_OR_RETURN(std::optional<tensor::Linear> proj, speaker_projection(root, config));
  if (!proj) {
    return tensor::fail("checkpoint has a speaker encoder under `" + prefix +
                        "` but no speaker projection (`" + std::string(loader::kSpeakerProjName) +
                        "`), which voice cloning needs. A GGUF written by an older `quantize "
                        "--no-codec-encoder` dropped it: regenerate the GGUF from the safetensors "
                        "checkpoint.");
  }
  enc.speaker_proj_ = std::move(*proj);
  return enc;
}

tensor::Result<Tensor> CodecEnc::encode_audio(const Tensor& pcm, Pool& pool) const {
  if (!pcm.defined()) return tensor::fail("voice audio is undefined");
  if (weights_) RETURN_IF_ERROR(weights_->load());
  ASSIGN_OR_RETURN(Tensor samples, pcm.clone());
  ASSIGN_OR_RETURN(Tensor latents, encoder_.encode_to_latent(samples, pool));
  // Swaps the last two dimensions so that frames become the sequence dimension and the projection
  // acts on the channel width, the reverse of the transpose in decode_latent.
  ASSIGN_OR_RETURN(Tensor frames, latents.transpose(1, 2));
  ASSIGN_OR_RETURN(frames, frames.contiguous());
  return speaker_proj_.forward(frames, pool);
}

// ------------------------------------------------------------ text prompts

namespace {

using base::unicode::is_white_space;
using base::unicode::trim;

constexpr uint64_t kShortTextWords = 5;
constexpr uint64_t kFramesAfterEosShort = 3;
constexpr uint64_t kFramesAfterEosLong = 1;

bool is_devanagari(char32_t c) { return c >= 0x0900 && c <= 0x097F; }

// Covers Hiragana and Katakana, including the half-width forms, besides the Han ranges. Hangul
// lies outside, so Korean text gets a plain full stop.
bool is_ideographic(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF66 && c <= 0xFF9F) || (c >= 0x20000 && c <= 0x2FA1F);
}

// Compares the whole piece, so callers trim it first. A token that joins a word to its full stop
// does not count as an end.
bool is_sentence_end_token(std::string_view text) {
  static constexpr std::string_view kEnds[] = {".", "!", "?", "؟", "...", "。", "！", "？", "।"};
  for (std::string_view end : kEnds)
    if (text == end) return true;
  return false;
}

}  // namespace

PreparedPrompt prepare_text_prompt(std::string_view text) {
  const std::u32string chars = preprocess::decode_utf8(text);
  // One line with single spaces, counting words on the way.
  std::u32string line;
  line.reserve(chars.size());
  uint64_t words = 0;
  // Starting as if after a space makes the first visible character open a word. The space is
  // written only when a further word begins, so leading and trailing white space vanish: "  hi
  // there " becomes "hi there" with two words.
  bool in_space = true;
  for (char32_t c : chars) {
    if (is_white_space(c)) {
      in_space = true;
      continue;
    }
    if (in_space) {
      if (words > 0) line.push_back(U' ');
      ++words;
      in_space = false;
    }
    line.push_back(c);
  }
  PreparedPrompt out;
  if (line.empty()) return out;
  // Four words give 3 frames and five give 1. Words are runs between white space, so a long
  // Chinese sentence written without spaces counts as one word and gets the larger value.
  out.frames_after_eos = words < kShortTextWords ? kFramesAfterEosShort : kFramesAfterEosLong;
  out.text = preprocess::upper_first(preprocess::encode_utf8(line));

  // The last character, and whether a space comes before it, after
  // upper-casing.
  const std::u32string upper = preprocess::decode_utf8(out.text);
  const char32_t last = upper.back();
  const bool space_before = upper.size() >= 2 && upper[upper.size() - 2] == U' ';
  // Text already ending in punctuation, even a comma, is returned as it is; only a letter or digit
  // at the end gets a mark added, chosen by its script.
  if (!preprocess::is_alphanumeric(last)) return out;
  if (is_devanagari(last)) {
    out.text += "।";
  } else if (is_ideographic(last)) {
    if (space_before) out.text += ' ';
    out.text += "。";
  } else {
    out.text += '.';
  }
  return out;
}

tensor::Result<std::vector<std::string>> split_into_best_sentences(const Tokenizer& tokenizer,
                                                                   std::string_view text,
                                                                   std::optional<uint64_t> max_tokens) {
  const uint64_t limit = max_tokens.value_or(kDefaultGroupTokens);
  const std::string prompt(trim(prepare_text_prompt(text).text));
  ASSIGN_OR_RETURN(const std::vector<TokenId> ids, tokenizer.encode(prompt));

  // A sentence starts at every token that follows a sentence-end token and is
  // not one itself.
  std::vector<size_t> bounds{0};
  // Remembers the verdict for each token id, so a repeated token is decoded just once.
  std::unordered_map<TokenId, bool> ends;
  bool prev = false;
  for (size_t k = 0; k < ids.size(); ++k) {
    auto it = ends.find(ids[k]);
    if (it == ends.end()) {
      ASSIGN_OR_RETURN(const std::string piece, tokenizer.decode({ids[k]}));
      it = ends.emplace(ids[k], is_sentence_end_token(trim(piece))).first;
    }
    const bool cur = it->second;
    // A run of end tokens stays with its sentence. If the tokens are Hi . Yes ? ! Ok . then the
    // bounds become 0, 2, 5 and, with the final push, 7.
    if (prev && !cur) bounds.push_back(k);
    prev = cur;
  }
  bounds.push_back(ids.size());

  std::vector<std::string> groups;
  std::string group;
  uint64_t count = 0;
  // Fills groups greedily in text order. With a limit of 50, sentences of 20, 25 and 10 tokens
  // give 45, which fits, then 55, which does not, so the third starts a new group. A sentence is
  // never cut: one longer than the limit forms a group by itself.
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    const std::vector<TokenId> sentence(ids.begin() + bounds[i], ids.begin() + bounds[i + 1]);
    const uint64_t n = sentence.size();
    ASSIGN_OR_RETURN(std::string s, tokenizer.decode(sentence));
    if (group.empty()) {
      group = std::move(s);
      count = n;
      continue;
    }
    // Counts come from the tokens of the full prompt; the joined text is not encoded again, so the
    // added spaces are not counted.
    count += n;
    if (count <= limit) {
      group += ' ';
      group += s;
    } else {
      groups.emplace_back(trim(group));
      group = std::move(s);
      count = n;
    }
  }
  // The loop stores a group only when the next sentence overflows it, so the last one is still
  // pending here.
  if (!group.empty()) groups.emplace_back(trim(group));
  return groups;
}

}  // namespace vask
