// The workers of one generation: the generator, which steps the model chunk
// by chunk and frame by frame, and the decoder, which turns the frames into
// post-processed PCM; or the single-thread worker, which does both.
//
//   generator --Frame (16)--> decoder --AudioItem (4)--> SpeechStream
//       ^------ first audio (one message) ------'
//
// Sessions start these on their own threads (synth_session.h); the bodies
// run on the calling thread, so tests can drive them directly. None of them
// lets an exception escape: the worker entries catch it, release what they
// hold in their fixed order, and report it through the returned flag.
//
// Both workers compute on the global pool (tensor/pool.h), each holding a
// seat there while it computes and giving it up while it waits for the
// other or the reader: with n threads set, the generator, the decoder and
// the pool's workers never keep more than n threads busy together.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "tensor/pool.h"
#include "tensor/tensor.h"
#include "vask/src/comp.h"
#include "vask/src/error.h"
#include "vask/src/flow_lm.h"
#include "vask/src/plan.h"
#include "vask/src/synth/step_graph.h"
#include "vask/src/synth/synth.h"
#include "vask/src/synth/channel.h"
#include "vask/src/synth/model.h"

namespace vask::synth {

// Capacities of a generation's queues.
inline constexpr size_t kFrameQueueCapacity = 16;
inline constexpr size_t kAudioQueueCapacity = 4;
// Most frames the decoder decodes in one call.
inline constexpr size_t kMaxDecodeBatch = 16;
// Once the first audio is out, the decoder lets up to kDecodeBatchTarget
// frames queue before it decodes again, waiting at most kDecodeBatchWait for
// them (and no longer once a chunk or the generation has ended): one codec
// call over several frames reads the codec's weights once for all of them,
// where a call per frame would stream them again for every frame. The wait
// is a small part of the audio a frame carries (80 ms at 12.5 frames per
// second), so a generation faster than real time stays so.
inline constexpr size_t kDecodeBatchTarget = 8;
inline constexpr std::chrono::milliseconds kDecodeBatchWait{30};

// A latent frame as plain values and their shape (row-major).
struct FlatLatent {
  std::vector<float> data;
  std::vector<int64_t> shape;
};
// All frames of the current chunk have been sent.
struct ChunkEnd {};
// The frame queue's message: a latent frame (1, T, ldim) as a tensor or as
// plain values, or the chunk-end marker.
using Frame = std::variant<tensor::Tensor, FlatLatent, ChunkEnd>;
// The first-audio signal's message.
struct FirstAudio {};

// Classifier-free guidance of a session: the coefficient and the null
// branch's primed state.
struct Guidance {
  float cfg_coef = 0;
  TTSState null_state;
};

// The end-of-speech evidence of one step: decided by a guided step, or the
// unguided step's logits still to be compared.
class FrameEos {
 public:
  static FrameEos decided(bool end) { return FrameEos(end); }
  static FrameEos logits(tensor::Tensor logits) { return FrameEos(std::move(logits)); }
  // decided: its value. logits: true when there is at least one and the
  // first is strictly above `threshold` (equal or NaN is not).
  Result<bool> resolve(float threshold) &&;

 private:
  explicit FrameEos(std::variant<bool, tensor::Tensor> v) : v_(std::move(v)) {}
  std::variant<bool, tensor::Tensor> v_;
};

// The model states of one chunk.
struct Flow {
  TTSState state;                     // a copy of the primed state, text fed, then stepped
  float cfg_coef = 0;                 // read only with a null state
  std::optional<TTSState> null_state; // guidance null branch, null text fed

  // Copies `primed` (and the guidance's null state) and feeds the prompts.
  static Result<Flow> start(const GenerationModel& model, const TTSState& primed,
                            const Guidance* guidance, std::span<const TokenId> tokens);
  // One frame: the latent (1, 1, ldim) and its end-of-speech evidence.
  Result<std::pair<tensor::Tensor, FrameEos>> step(const GenerationModel& model,
                                                   const std::optional<tensor::Tensor>& prev,
                                                   Rng& rng);
};

// Queues `item` on `to` for a worker that may hold a seat, giving the seat
// up only while the send waits for room (Sender::try_send, so this holds
// however many threads send on the channel). False when the receiver is
// gone.
template <class T>
bool seated_send(Sender<T>& to, T item) {
  switch (to.try_send(item)) {
    case Sender<T>::TrySend::kSent: return true;
    case Sender<T>::TrySend::kClosed: return false;
    case Sender<T>::TrySend::kFull: break;
  }
  return tensor::without_seat([&] { return to.send(std::move(item)); });
}

// What the generator worker owns.
struct GeneratorInputs {
  Sender<Frame> frames;
  Receiver<FirstAudio> first_audio;
  Sender<AudioItem> audio;
  TTSState primed;
  std::vector<Chunk> chunks;
  std::optional<Guidance> guidance;
  std::shared_ptr<std::atomic<bool>> busy;
  std::shared_ptr<GraphPool> graph_pool;
  std::shared_ptr<const GenerationModel> model;
  std::unique_ptr<Rng> rng;
};

// What the decoder worker owns.
struct DecoderInputs {
  Sender<FirstAudio> first_audio;
  Receiver<Frame> frames;
  Sender<AudioItem> audio;
  CodecDecoderState initial;  // template of every codec reset
  comp::Chain chain;
  std::shared_ptr<const GenerationModel> model;
};

// What the single-thread worker owns.
struct SingleThreadInputs {
  Sender<AudioItem> audio;
  TTSState primed;
  std::vector<Chunk> chunks;
  CodecDecoderState initial;
  comp::Chain chain;
  std::optional<Guidance> guidance;
  std::shared_ptr<std::atomic<bool>> busy;
  std::shared_ptr<GraphPool> graph_pool;
  std::shared_ptr<const GenerationModel> model;
  std::unique_ptr<Rng> rng;
};

// The generation loop of the two-worker form: per chunk, a Flow from the
// primed state, up to max_frames frames into `frames` (the chunk ends
// frames_after_eos frames after the first frame judged end of speech), then
// a ChunkEnd. After the generation's first frame it waits once on
// `first_audio` and releases it. Returns success when all chunks are done,
// or as soon as a send fails or the signal closes without a message; the
// first model failure otherwise (the chunk in progress gets no ChunkEnd).
// Takes over `chunks`, `first_audio` and `rng`. A seated caller's seat is
// given up while it waits on the frame queue or the signal.
Status generation_loop(const GenerationModel& model, const TTSState& primed,
                       const Guidance* guidance, std::vector<Chunk> chunks,
                       Receiver<FirstAudio> first_audio, std::unique_ptr<Rng> rng,
                       Sender<Frame>& frames);

// The generator worker: the loop through with_step_graph, its error (if
// any) as one audio item, then, also after an exception: busy cleared and
// everything released in order (busy, pool, primed state, null state,
// model, frame sender, audio sender). True when an exception ended the body.
bool run_generator(GeneratorInputs in) noexcept;

// The decoder worker: frames in batches of up to kMaxDecodeBatch (never
// across a ChunkEnd; after the first piece it lets them queue, see
// kDecodeBatchTarget), decoded, post-processed, the chain's latency cut once
// from the start of the generation's audio, sent as pieces; one first-audio
// message after the first piece; codec reset at every chunk end; the chain's
// tail when the frame queue ends. A failure becomes one error item. True
// when an exception ended the body.
bool run_decoder(DecoderInputs in) noexcept;

// The single-thread worker: generation and decoding (frame by frame) on one
// thread, with the generator's end. True when an exception ended the body.
bool run_single_thread(SingleThreadInputs in) noexcept;

}  // namespace vask::synth
