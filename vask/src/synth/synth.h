// The engine's session interface and the stream of one generation.
//
//   std::unique_ptr<SessionApi> session = ...;             // from the synthesizer
//   ASSIGN_OR_RETURN(SpeechStream stream, session->stream("Hello there."));
//   while (auto item = stream.next()) {                     // nothing: the end
//     if (!item->ok()) return base::unexpected(item->error());
//     play(item->value(), stream.sample_rate());            // a piece of PCM
//   }
//
// A session is one voice primed into the model together with fixed generation
// settings; it speaks any number of texts one after another, one generation
// at a time. Each generation runs on worker threads of its own and hands its
// audio out through a SpeechStream, which does not refer to the session: a
// stream stays valid after its session is destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "vask/src/error.h"
#include "vask/src/preprocess/normalize.h"
#include "vask/src/synth/channel.h"
#include "vask/src/tokenizer.h"

namespace vask {
class Rng;
}

namespace vask::synth {

// One item of a generation's audio queue: a piece of mono PCM at the model's
// sample rate (possibly empty), or an error that ends the generation.
using AudioItem = Result<std::vector<float>>;

// A worker thread of a generation and whether it ended by an unexpected
// failure (an exception caught at its entry).
struct WorkerHandle {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> panicked;
};

// The text of the error that reports a worker's unexpected failure.
inline constexpr std::string_view kWorkerPanicked =
    "a generation worker panicked; the audio is incomplete";

// The stream of one generation, owned by its caller. Used by one thread at a
// time; it may be handed to another thread.
//
// Releasing the stream (destruction or move-assignment over it) closes the
// audio queue, which stops both workers at their next send or wait, then
// joins them: when it returns the generation is over and its session is free.
class SpeechStream {
 public:
  // Made by a session: the audio queue's receiving end and the workers in
  // join order (the generator before the decoder, or the one single-thread
  // worker).
  SpeechStream(Receiver<AudioItem> receiver, std::vector<WorkerHandle> workers,
               uint32_t sample_rate);
  SpeechStream(SpeechStream&& other) noexcept;
  SpeechStream& operator=(SpeechStream&& other) noexcept;
  SpeechStream(const SpeechStream&) = delete;
  SpeechStream& operator=(const SpeechStream&) = delete;
  ~SpeechStream();

  // The next item, waiting for it: a piece (returned unchanged, an empty one
  // included), an error, or nothing for the end. After an error item or the
  // end every call returns nothing at once. An error item closes the queue
  // and joins the workers before it is returned. When the queue ends and a
  // worker ended by an unexpected failure, the last item is the TensorLibrary
  // error kWorkerPanicked.
  std::optional<AudioItem> next();

  // Joins the workers in order, once; true when at least one ended by an
  // unexpected failure. False at once when they were joined already.
  bool join_workers();

  // The sample rate of every piece, in Hz.
  uint32_t sample_rate() const { return sample_rate_; }

 private:
  void release();

  Receiver<AudioItem> receiver_;
  std::optional<std::vector<WorkerHandle>> workers_;
  uint32_t sample_rate_ = 0;
  bool finished_ = false;
};

// The engine's session interface. Every operation only reads the session and
// may be called from any thread, also while a generation is in flight; at
// most one generation runs per session (a second start fails with Busy).
class SessionApi {
 public:
  virtual ~SessionApi() = default;

  // Sequence positions the session's model state holds (max_seq_len).
  virtual uint64_t seq_budget() const = 0;
  // The model's output sample rate, in Hz.
  virtual uint32_t sample_rate() const = 0;
  // The text normalisation applied when texts are planned.
  virtual preprocess::Normalize normalization() const = 0;

  // All samples of `text`, spoken with the session's seed. Fails with the
  // errors of stream(), or with the first error item of the generation (the
  // samples gathered so far are dropped). Returns after the generation ended.
  virtual Result<std::vector<float>> say(std::string_view text) const = 0;
  // A generation of `text` with a fresh sampler of the session's seed and
  // temperature. Fails, starting nothing, when the sampler cannot be made
  // (TensorLibrary), when the model has no tokenizer (Unsupported), with the
  // planning errors (InvalidInput), when a chunk does not fit the session's
  // budget (KvBudgetExceeded) or while another generation is in flight
  // (Busy). Throws std::system_error when a worker thread cannot be started.
  virtual Result<SpeechStream> stream(std::string_view text) const = 0;
  // stream() with `seed` in place of the session's seed.
  virtual Result<SpeechStream> stream_seeded(std::string_view text, uint64_t seed) const = 0;
  // say() with `seed` in place of the session's seed.
  virtual Result<std::vector<float>> say_seeded(std::string_view text, uint64_t seed) const = 0;
  // Token ids of `text` as it is, without normalisation or prompt
  // preparation. Fails with TensorLibrary "No tokenizer available for
  // LUTConditioner" when the model has no tokenizer.
  virtual Result<std::vector<TokenId>> tokenize(std::string_view text) const = 0;
  // A generation of `tokens` as one chunk, whatever its length, with the
  // caller's sampler: frames_after_eos frames follow the first end of
  // speech, at most ceil((n / 3 + 2) * frame_rate) frames in all. Empty
  // tokens give InvalidInput "nothing to synthesize: no tokens"; otherwise
  // it fails as stream() does past planning. Takes over `tokens` and `rng`
  // (REQUIRES: rng is not null).
  virtual Result<SpeechStream> stream_tokens(std::vector<TokenId> tokens,
                                             uint64_t frames_after_eos,
                                             std::unique_ptr<Rng> rng) const = 0;
};

}  // namespace vask::synth
