// The voice-primed session behind SessionApi, and the start of a generation.
//
//   SessionRecord r;                       // filled by the synthesizer
//   r.model = GenerationModel::of(tts_model);
//   r.state = primed;                      // the voice prompt fed, position `start`
//   r.busy = std::make_shared<std::atomic<bool>>(false);
//   r.graph_pool = pool;  r.seq_budget = 512;  r.start = primed.transformer_state.pos();
//   auto session = std::make_unique<SessionOf>(std::move(r));
//   ASSIGN_OR_RETURN(SpeechStream s, session->stream_chunks(std::move(chunks), std::move(rng)));
//
// A generation works on copies of the session's states, so the session never
// changes (only its busy flag does) and any number of generations may follow
// one another. Each runs on two worker threads of its own (the decoder,
// started first, and the generator) or, with single_thread, on one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "vask/src/comp.h"
#include "vask/src/flow_lm.h"
#include "vask/src/plan.h"
#include "vask/src/preprocess/normalize.h"
#include "vask/src/synth/step_graph.h"
#include "vask/src/synth/synth.h"
#include "vask/src/synth/generation.h"
#include "vask/src/synth/model.h"

namespace vask::synth {

// The fields of a session, fixed when it is opened.
struct SessionRecord {
  std::shared_ptr<const GenerationModel> model;  // shared read-only
  TTSState state;                       // the voice-primed state every generation copies
  std::optional<Guidance> cfg;          // present only in a guided session
  std::vector<comp::ModuleConfig> modules;  // post-processing of every generation
  preprocess::Normalize normalize;      // applied when texts are planned
  std::shared_ptr<std::atomic<bool>> busy;  // true while a generation is in flight
  std::shared_ptr<GraphPool> graph_pool;    // the synthesizer's step-graph pool
  double frame_rate = 12.5;             // latent frames per second
  uint64_t seed = 0;                    // seed of the sampler of stream() and say()
  uint64_t max_tokens = 50;             // token limit per planned chunk
  uint64_t seq_budget = 0;              // positions the states hold (max_seq_len)
  uint64_t start = 0;                   // positions the voice prompt fills in `state`
  float temperature = 0.3f;             // sampler temperature of stream() and say()
  bool single_thread = false;           // one worker generates and decodes
};

class SessionOf final : public SessionApi {
 public:
  // REQUIRES: record.model, record.busy and record.graph_pool are set.
  explicit SessionOf(SessionRecord record);

  uint64_t seq_budget() const override { return r_.seq_budget; }
  uint32_t sample_rate() const override { return r_.model->sample_rate(); }
  preprocess::Normalize normalization() const override { return r_.normalize; }
  Result<std::vector<float>> say(std::string_view text) const override;
  Result<SpeechStream> stream(std::string_view text) const override;
  Result<SpeechStream> stream_seeded(std::string_view text, uint64_t seed) const override;
  Result<std::vector<float>> say_seeded(std::string_view text, uint64_t seed) const override;
  Result<std::vector<TokenId>> tokenize(std::string_view text) const override;
  Result<SpeechStream> stream_tokens(std::vector<TokenId> tokens, uint64_t frames_after_eos,
                                     std::unique_ptr<Rng> rng) const override;

  // Plans `text` into chunks that fit behind the voice prompt (at most
  // min(n, 200) tokens each, n the largest chunk whose tokens and frame
  // allowance fit the remaining budget) and starts their generation. Fails
  // with Unsupported when the model has no tokenizer, with the planning
  // errors, and as stream_chunks. Takes over `rng` (REQUIRES: not null).
  Result<SpeechStream> stream_with_rng(std::string_view text, std::unique_ptr<Rng> rng) const;

  // Starts the generation of `chunks`, in order. Fails, starting nothing and
  // leaving the busy flag as it was, with KvBudgetExceeded when start +
  // tokens + max_frames of a chunk exceeds seq_budget, or with Busy while a
  // generation is in flight; fails with the converted codec failure or an
  // InvalidInput post-processing setting after releasing the claim. Throws
  // std::system_error, with the claim released, when a worker thread cannot
  // be started. Takes over `chunks` and `rng` (REQUIRES: rng is not null).
  Result<SpeechStream> stream_chunks(std::vector<Chunk> chunks, std::unique_ptr<Rng> rng) const;

  const SessionRecord& record() const { return r_; }
  bool busy() const { return r_.busy->load(); }

 private:
  Result<std::vector<float>> collect(Result<SpeechStream> stream) const;

  const SessionRecord r_;
};

// The largest chunk size n in [1, avail] with n + frame_allowance(n) <= avail
// (sums saturate), or nothing.
std::optional<uint64_t> largest_fitting_chunk(uint64_t avail, double frame_rate);

}  // namespace vask::synth
