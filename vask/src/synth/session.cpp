/*
 * Turns text or tokens into a running generation and returns the stream its workers feed. Text
 * calls create a sampler, plan the text into chunks that fit behind the voice prompt and end in
 * stream_chunks; stream_tokens joins there with a single chunk. stream_chunks checks the budget,
 * claims the shared busy flag, copies the primed state and starts one or two workers linked by
 * channels. The flag is handed to the workers only once they have started, so an earlier failure
 * frees the session again.
 */
#include "vask/src/synth/session.h"

#include <algorithm>
#include <cassert>
#include <limits>
#include <thread>
#include <utility>

namespace vask::synth {
namespace {

constexpr uint64_t kMaxChunkTokens = 200;

// A wrapped unsigned sum is smaller than its operands, which is how overflow is detected.
// Saturating makes a huge allowance fail the budget comparisons instead of wrapping round to a
// small number that passes.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  const uint64_t s = a + b;
  return s < a ? std::numeric_limits<uint64_t>::max() : s;
}

// Starts `body` (which returns whether an exception ended it) on a new
// thread. Throws std::system_error when the thread cannot be started; `body`
// and what it holds are then released.
template <class F>
WorkerHandle start_worker(F body) {
  // Shared between the thread and its handle, so the flag stays valid whichever of them is gone
  // first.
  auto panicked = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([panicked, body = std::move(body)]() mutable {
    if (body()) panicked->store(true);
  });
  return WorkerHandle{std::move(thread), std::move(panicked)};
}

// The session's claim on its busy flag, given back unless kept.
class Claim {
 public:
  explicit Claim(std::atomic<bool>& busy) : busy_(&busy) {}
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim() {
    if (busy_) busy_->store(false);
  }
  // The generation's worker now clears the flag.
  void keep() { busy_ = nullptr; }

 private:
  std::atomic<bool>* busy_;
};

}  // namespace

std::optional<uint64_t> largest_fitting_chunk(uint64_t avail, double frame_rate) {
  auto fits = [&](uint64_t n) {
    return saturating_add(n, plan::frame_allowance(n, frame_rate)) <= avail;
  };
  // n + frame_allowance(n) never decreases as n grows.
  if (avail == 0 || !fits(1)) return std::nullopt;
  uint64_t lo = 1, hi = avail;  // fits(lo); the answer is in [lo, hi]
  while (lo < hi) {
    // Rounds up so that lo = mid always advances. With lo 4 and hi 5, mid is 5; rounding down
    // would give 4 and loop forever when 4 fits.
    const uint64_t mid = lo + (hi - lo + 1) / 2;
    if (fits(mid)) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

SessionOf::SessionOf(SessionRecord record) : r_(std::move(record)) {
  assert(r_.model && r_.busy && r_.graph_pool);
}

Result<SpeechStream> SessionOf::stream_with_rng(std::string_view text,
                                                std::unique_ptr<Rng> rng) const {
  // A prompt that uses up the budget leaves 0 instead of a wrapped difference. With a budget of
  // 512 and a start of 126, 386 positions remain for tokens and frames.
  const uint64_t avail = r_.seq_budget > r_.start ? r_.seq_budget - r_.start : 0;
  const std::optional<uint64_t> n = largest_fitting_chunk(avail, r_.frame_rate);
  const Tokenizer* tokenizer = r_.model->tokenizer();
  if (!tokenizer) {
    return base::unexpected(Error::unsupported(
        "this model was loaded without a tokenizer; pass one to SynthBuilder::tokenizer, or use "
        "the lower-level TTSModel API with pre-tokenized input"));
  }
  ASSIGN_OR_RETURN(std::vector<Chunk> chunks,
                   plan::chunks(*tokenizer, text, r_.normalize, r_.frame_rate, r_.max_tokens));
  // When not even one token fits, the chunks stay as planned and the budget check in stream_chunks
  // judges them.
  if (n) {
    ASSIGN_OR_RETURN(chunks, plan::fit_or_error(std::move(chunks), std::min(*n, kMaxChunkTokens),
                                                *tokenizer, r_.frame_rate));
  }
  return stream_chunks(std::move(chunks), std::move(rng));
}

Result<SpeechStream> SessionOf::stream_chunks(std::vector<Chunk> chunks,
                                              std::unique_ptr<Rng> rng) const {
  assert(rng);
  // Every chunk is generated from the voice prompt on, so the largest one
  // decides.
  if (!chunks.empty()) {
    // For example, start 126 with 50 tokens and 300 frames needs 476 positions, which fits a
    // budget of 512. The maximum is taken, not the sum over chunks.
    uint64_t needed = 0;
    for (const Chunk& c : chunks) {
      needed = std::max(needed, saturating_add(saturating_add(r_.start, c.tokens.size()),
                                               c.max_frames));
    }
    if (needed > r_.seq_budget) {
      return base::unexpected(Error::kv_budget_exceeded(needed, r_.seq_budget));
    }
  }
  bool idle = false;
  // Testing and setting in one atomic step lets only one of two concurrent calls through. It comes
  // after the budget check, so a refusal there never touches the flag.
  if (!r_.busy->compare_exchange_strong(idle, true)) {
    return base::unexpected(
        Error::busy("a generation is already in flight on this session; finish or drop that "
                    "SpeechStream first, or build a second session"));
  }
  // Constructed only after the exchange succeeded, since its destructor clears the flag and would
  // otherwise end another generation's claim. Until keep(), any early return or exception gives
  // the session back.
  Claim claim(*r_.busy);

  TTSState primed = r_.state;
  std::optional<Guidance> guidance = r_.cfg;
  tensor::Result<CodecDecoderState> codec = r_.model->init_codec_state();
  if (!codec.ok()) return base::unexpected(Error::from_tensor_error(std::move(codec).error()));
  const uint32_t sample_rate = r_.model->sample_rate();
  ASSIGN_OR_RETURN(comp::Chain chain, comp::Chain::from_modules(r_.modules, sample_rate));

  auto [audio_tx, audio_rx] = make_channel<AudioItem>(kAudioQueueCapacity);
  std::vector<WorkerHandle> workers;

  if (r_.single_thread) {
    SingleThreadInputs in{std::move(audio_tx), std::move(primed), std::move(chunks),
                          std::move(*codec),   std::move(chain),  std::move(guidance),
                          r_.busy,             r_.graph_pool,     r_.model,
                          std::move(rng)};
    workers.push_back(start_worker(
        [in = std::move(in)]() mutable { return run_single_thread(std::move(in)); }));
    claim.keep();
    return SpeechStream(std::move(audio_rx), std::move(workers), sample_rate);
  }

  auto [frame_tx, frame_rx] = make_channel<Frame>(kFrameQueueCapacity);
  auto [signal_tx, signal_rx] = make_channel<FirstAudio>(0);
  // The decoder gets a clone of the audio sender because the original goes to the generator below;
  // both workers hold one.
  DecoderInputs dec{std::move(signal_tx), std::move(frame_rx), audio_tx.clone(),
                    std::move(*codec),    std::move(chain),    r_.model};
  WorkerHandle decoder =
      start_worker([in = std::move(dec)]() mutable { return run_decoder(std::move(in)); });

  GeneratorInputs gen{std::move(frame_tx), std::move(signal_rx), std::move(audio_tx),
                      std::move(primed),   std::move(chunks),    std::move(guidance),
                      r_.busy,             r_.graph_pool,        r_.model,
                      std::move(rng)};
  WorkerHandle generator;
  try {
    generator =
        start_worker([in = std::move(gen)]() mutable { return run_generator(std::move(in)); });
  } catch (...) {
    // The generator's inputs, its frame sender among them, are gone: the
    // decoder finds the frame queue closed and ends on its own.
    decoder.thread.join();
    throw;
  }
  claim.keep();
  workers.push_back(std::move(generator));
  workers.push_back(std::move(decoder));
  return SpeechStream(std::move(audio_rx), std::move(workers), sample_rate);
}

Result<SpeechStream> SessionOf::stream(std::string_view text) const {
  return stream_seeded(text, r_.seed);
}

// The given seed replaces the session's, but the temperature remains the session's.
Result<SpeechStream> SessionOf::stream_seeded(std::string_view text, uint64_t seed) const {
  tensor::Result<NormalRng> rng = NormalRng::create(seed, r_.temperature);
  if (!rng.ok()) return base::unexpected(Error::from_tensor_error(std::move(rng).error()));
  return stream_with_rng(text, std::make_unique<NormalRng>(std::move(rng).value()));
}

// Drains the stream on the calling thread. The result is all samples or an error: a failed piece
// discards what was gathered before it. Taking a Result lets say and say_seeded pass on a failed
// start unchanged.
Result<std::vector<float>> SessionOf::collect(Result<SpeechStream> stream) const {
  if (!stream.ok()) return base::unexpected(std::move(stream).error());
  SpeechStream s = std::move(stream).value();
  std::vector<float> samples;
  while (std::optional<AudioItem> item = s.next()) {
    if (!item->ok()) return base::unexpected(std::move(*item).error());
    const std::vector<float>& piece = item->value();
    samples.insert(samples.end(), piece.begin(), piece.end());
  }
  return samples;
}

Result<std::vector<float>> SessionOf::say(std::string_view text) const {
  return collect(stream(text));
}

Result<std::vector<float>> SessionOf::say_seeded(std::string_view text, uint64_t seed) const {
  return collect(stream_seeded(text, seed));
}

// A missing tokenizer is reported here as a tensor library error, unlike the Unsupported error of
// stream_with_rng, so callers must not expect the same kind from both.
Result<std::vector<TokenId>> SessionOf::tokenize(std::string_view text) const {
  const Tokenizer* tokenizer = r_.model->tokenizer();
  if (!tokenizer) {
    return base::unexpected(
        Error::tensor_library(tensor::Error::msg("No tokenizer available for LUTConditioner")));
  }
  tensor::Result<std::vector<TokenId>> ids = tokenizer->encode(text);
  if (!ids.ok()) return base::unexpected(Error::from_tensor_error(std::move(ids).error()));
  return std::move(ids).value();
}

// The tokens form one chunk that is never split, so a list too long for the budget fails in
// stream_chunks, and the 200-token cap for planned text does not apply.
Result<SpeechStream> SessionOf::stream_tokens(std::vector<TokenId> tokens,
                                              uint64_t frames_after_eos,
                                              std::unique_ptr<Rng> rng) const {
  if (tokens.empty()) {
    return base::unexpected(Error::invalid_input("nothing to synthesize: no tokens"));
  }
  // Computed before the tokens are moved into the chunk, after which their size could no longer be
  // relied on.
  const uint64_t max_frames = plan::frame_allowance(tokens.size(), r_.frame_rate);
  std::vector<Chunk> chunks;
  chunks.push_back(Chunk{std::string(), std::move(tokens), frames_after_eos, max_frames});
  return stream_chunks(std::move(chunks), std::move(rng));
}

}  // namespace vask::synth
