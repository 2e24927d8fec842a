// TTS model: the engine configuration read from "config.json".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vask/src/codec.h"
#include "vask/src/conditioners.h"
#include "vask/src/flow_lm.h"

namespace vask {

// Identifies the trained model; only its presence is used (it selects the
// default GELU, see effective_gelu()).
struct ModelId {
  std::string sig;
  uint64_t epoch = 0;
};

// A learned prefix ("sink") of one prompt slot.
struct PrefixSinkConfig {
  bool dropped_token = false;  // also load "{slot}.sink_dropped"
};

// The separate codec whose encoder turns voice audio into a speaker
// embedding.
struct SpeakerCodecConfig {
  std::string prefix;  // tensor-name prefix of its weights
  CodecConfig codec;
};

// A voice baked into the checkpoint.
struct VoiceConfig {
  std::string name;
  std::map<std::string, std::string> conditions;  // condition name -> value
  std::string prefix;  // full tensor name of the voice's speaker latents
};

// The whole engine configuration. Read once per engine, read-only afterwards;
// copies are deep.
struct TTSConfig {
  FlowLMConfig flow_lm;
  CodecConfig codec;                      // the codec that produces the audio
  uint64_t lsd_decode_steps = 0;          // Euler steps per latent frame
  float eos_threshold = 0;                // end of speech when the logit is above this
  std::optional<ModelId> model_id;
  float audio_prompt_min_duration = 10.0f;  // seconds
  float audio_prompt_max_duration = 10.0f;  // seconds
  bool cfg_null_audio_empty = false;      // the guidance null branch gets no voice audio
  bool cfg_null_text_empty = false;       // the guidance null branch gets no text
  std::map<std::string, PrefixSinkConfig> prefix_sinks;  // by slot name, byte order
  std::optional<SpeakerCodecConfig> speaker_codec;       // nothing: "codec" with prefix "codec"
  std::vector<ConditionerConfig> conditioners;           // in file order
  std::optional<FuserConfig> fuser;
  std::vector<VoiceConfig> voices;
  std::vector<std::string> languages;     // two-letter codes; empty: no check
  std::optional<std::vector<std::string>> embeddings_ext;  // accepted voice-file extensions
  uint64_t audio_delay = 0;               // read and kept; unused
};

}  // namespace vask
