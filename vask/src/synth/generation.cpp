#include "vask/src/synth/generation.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

#include "tensor/ops.h"
#include "vask/src/synth/timings.h"

namespace vask::synth {
namespace {

using tensor::Tensor;
using Seat = tensor::Pool::Seat;

// Where a generation's frames go: into the frame queue (two workers) or
// straight into decoding (one worker). Each call answers whether to go on.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual Result<bool> frame(Tensor latent) = 0;
  virtual Result<bool> chunk_end() = 0;
};

// Runs the chunks; stops quietly when the sink says so.
Status run_chunks(const GenerationModel& model, const TTSState& primed, const Guidance* guidance,
                  std::vector<Chunk> chunks, std::unique_ptr<Rng> rng, FrameSink& sink) {
  const float threshold = model.eos_threshold();
  for (const Chunk& chunk : chunks) {
    ASSIGN_OR_RETURN(Flow flow, Flow::start(model, primed, guidance, chunk.tokens));
    std::optional<Tensor> prev;
    bool eos_seen = false;
    uint64_t remaining = 0;
    for (uint64_t i = 0; i < chunk.max_frames; ++i) {
      std::optional<timings::Scope> timed(std::in_place, timings::Span::kStep, 1);
      ASSIGN_OR_RETURN(auto step, flow.step(model, prev, *rng));
      timed.reset();
      ASSIGN_OR_RETURN(bool end, std::move(step.second).resolve(threshold));
      ASSIGN_OR_RETURN(bool go_on, sink.frame(model.latent_for_codec(step.first)));
      if (!go_on) return {};
      bool over = false;
      if (eos_seen) {
        if (remaining == 0) over = true;
        else --remaining;
      } else if (end) {
        if (chunk.frames_after_eos == 0) {
          over = true;
        } else {
          eos_seen = true;
          remaining = chunk.frames_after_eos - 1;
        }
      }
      prev = std::move(step.first);
      if (over) break;
    }
    ASSIGN_OR_RETURN(bool go_on, sink.chunk_end());
    if (!go_on) return {};
  }
  return {};
}

class QueueSink final : public FrameSink {
 public:
  QueueSink(Sender<Frame>& frames, Receiver<FirstAudio> first_audio)
      : frames_(frames), first_audio_(std::move(first_audio)) {}

  Result<bool> frame(Tensor latent) override {
    timings::Scope waiting(timings::Span::kGeneratorWait);
    if (!send(Frame(std::move(latent)))) return false;
    if (first_audio_.held()) {
      // Once per generation: the decoder's first decoding runs alone.
      const bool signalled = tensor::without_seat([&] { return first_audio_.recv(); }).has_value();
      first_audio_.reset();
      if (!signalled) return false;
    }
    return true;
  }
  Result<bool> chunk_end() override {
    timings::Scope waiting(timings::Span::kGeneratorWait);
    return send(Frame(ChunkEnd{}));
  }

 private:
  bool send(Frame f) { return seated_send(frames_, std::move(f)); }

  Sender<Frame>& frames_;
  Receiver<FirstAudio> first_audio_;
};

// The decoding side: codec, post-processing chain, the one-time trim of the
// chain's latency, and the audio queue.
class AudioOut {
 public:
  AudioOut(const GenerationModel& model, const CodecDecoderState& initial, comp::Chain& chain,
           Sender<AudioItem>& audio, std::optional<CodecDecoderState>& working)
      : model_(model),
        initial_(initial),
        chain_(chain),
        audio_(audio),
        working_(working),
        latency_(chain.latency()),
        pending_trim_(latency_) {
    working_ = initial_.clone();
  }

  // Decodes latents (1, T, ldim) into one piece and sends it. True when it
  // was queued, false when the reader has gone. The codec computes a frame
  // the same way whatever the batch and the pool, so how many frames waited
  // here (a matter of timing) never changes the samples.
  Result<bool> emit(const Tensor& latents) {
    const int64_t frames = latents.rank() > 1 ? latents.dim(1) : 1;
    timings::add_batch(static_cast<size_t>(frames));
    std::optional<timings::Scope> timed(std::in_place, timings::Span::kDecode, frames);
    ASSIGN_OR_RETURN(Tensor pcm, model_.decode_latent(latents, *working_, tensor::Pool::global()));
    ASSIGN_OR_RETURN(Tensor first, pcm.narrow(0, 0, 1));
    std::vector<float> piece = first.to_vector();
    chain_.process(piece);
    const size_t d = std::min(piece.size(), pending_trim_);
    piece.erase(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(d));
    pending_trim_ -= d;
    timed.reset();
    return send(AudioItem(std::move(piece)));
  }

  void reset_codec() { working_ = initial_.clone(); }

  // The chain's look-ahead still held in its delay lines, as a last piece.
  void flush() {
    const size_t latency = chain_.latency();
    if (latency <= pending_trim_) return;
    std::vector<float> tail(latency, 0.0f);
    chain_.process(tail);
    tail.erase(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(pending_trim_));
    (void)send(AudioItem(std::move(tail)));
  }

  void send_error(Error e) { (void)send(AudioItem(base::unexpected(std::move(e)))); }

 private:
  // The generator reports its failure on the same queue.
  bool send(AudioItem item) { return seated_send(audio_, std::move(item)); }

  const GenerationModel& model_;
  const CodecDecoderState& initial_;
  comp::Chain& chain_;
  Sender<AudioItem>& audio_;
  std::optional<CodecDecoderState>& working_;
  const size_t latency_;
  size_t pending_trim_;
};

class DecodeSink final : public FrameSink {
 public:
  explicit DecodeSink(AudioOut& out) : out_(out) {}
  Result<bool> frame(Tensor latent) override { return out_.emit(latent); }
  Result<bool> chunk_end() override {
    out_.reset_codec();
    return true;
  }

 private:
  AudioOut& out_;
};

Result<Tensor> frame_tensor(Frame&& f) {
  if (auto* t = std::get_if<Tensor>(&f)) return std::move(*t);
  FlatLatent& flat = std::get<FlatLatent>(f);
  ASSIGN_OR_RETURN(tensor::Shape shape, tensor::Shape::from(flat.shape));
  ASSIGN_OR_RETURN(Tensor t, Tensor::from_data(shape, flat.data));
  return t;
}

// Whether the queued frames make a batch worth a codec call.
bool batch_ready(const std::deque<Frame>& queued) {
  return queued.size() >= kDecodeBatchTarget ||
         std::any_of(queued.begin(), queued.end(),
                     [](const Frame& f) { return std::holds_alternative<ChunkEnd>(f); });
}

void decoder_body(DecoderInputs& in, std::optional<CodecDecoderState>& working) {
  AudioOut out(*in.model, in.initial, in.chain, in.audio, working);
  for (;;) {
    std::optional<timings::Scope> waiting(std::in_place, timings::Span::kDecoderWait);
    std::optional<Frame> first = tensor::without_seat([&] {
      if (!in.first_audio.held()) {
        in.frames.wait_until(batch_ready, std::chrono::steady_clock::now() + kDecodeBatchWait);
      }
      return in.frames.recv();
    });
    waiting.reset();
    if (!first) {
      out.flush();
      return;
    }
    if (std::holds_alternative<ChunkEnd>(*first)) {
      out.reset_codec();
      continue;
    }
    // Gather what is already waiting, never across a chunk end.
    std::vector<Tensor> batch;
    bool chunk_end = false;
    Status gathered = [&]() -> Status {
      ASSIGN_OR_RETURN(Tensor t, frame_tensor(std::move(*first)));
      batch.push_back(std::move(t));
      while (batch.size() < kMaxDecodeBatch) {
        auto polled = in.frames.try_recv();
        if (!polled.item) break;
        if (std::holds_alternative<ChunkEnd>(*polled.item)) {
          chunk_end = true;
          break;
        }
        ASSIGN_OR_RETURN(Tensor next, frame_tensor(std::move(*polled.item)));
        batch.push_back(std::move(next));
      }
      return {};
    }();
    if (!gathered.ok()) {
      out.send_error(std::move(gathered).error());
      return;
    }
    Result<bool> sent = [&]() -> Result<bool> {
      Tensor latents;
      if (batch.size() == 1) {
        latents = std::move(batch[0]);
      } else {
        ASSIGN_OR_RETURN(latents, tensor::ops::cat(batch, 1));
      }
      batch.clear();
      return out.emit(latents);
    }();
    if (!sent.ok()) {
      out.send_error(std::move(sent).error());
      return;
    }
    if (!*sent) return;  // the reader has gone
    if (in.first_audio.held()) {
      (void)in.first_audio.send(FirstAudio{});
      in.first_audio.reset();
    }
    if (chunk_end) out.reset_codec();
  }
}

}  // namespace

Result<bool> FrameEos::resolve(float threshold) && {
  if (const bool* d = std::get_if<bool>(&v_)) return *d;
  const std::vector<float> logits = std::get<Tensor>(v_).to_vector();
  return !logits.empty() && logits[0] > threshold;
}

Result<Flow> Flow::start(const GenerationModel& model, const TTSState& primed,
                         const Guidance* guidance, std::span<const TokenId> tokens) {
  timings::Scope timed(timings::Span::kTextPrompt, static_cast<int64_t>(tokens.size()));
  Flow flow{primed, 0.0f, std::nullopt};
  if (guidance) {
    flow.cfg_coef = guidance->cfg_coef;
    flow.null_state = guidance->null_state;
  }
  RETURN_IF_ERROR(model.prompt_text(flow.state, tokens));
  if (flow.null_state) RETURN_IF_ERROR(model.prompt_text_null(*flow.null_state));
  return flow;
}

Result<std::pair<Tensor, FrameEos>> Flow::step(const GenerationModel& model,
                                               const std::optional<Tensor>& prev, Rng& rng) {
  if (null_state) {
    ASSIGN_OR_RETURN(LatentFrame f,
                     model.generate_step_cfg(state, *null_state, prev, cfg_coef, rng));
    return std::pair<Tensor, FrameEos>(std::move(f.latent), FrameEos::decided(f.end_of_speech));
  }
  ASSIGN_OR_RETURN(LatentSample s, model.generate_step_parts(state, prev, rng));
  return std::pair<Tensor, FrameEos>(std::move(s.latent), FrameEos::logits(std::move(s.eos_logits)));
}

Status generation_loop(const GenerationModel& model, const TTSState& primed,
                       const Guidance* guidance, std::vector<Chunk> chunks,
                       Receiver<FirstAudio> first_audio, std::unique_ptr<Rng> rng,
                       Sender<Frame>& frames) {
  QueueSink sink(frames, std::move(first_audio));
  return run_chunks(model, primed, guidance, std::move(chunks), std::move(rng), sink);
}

bool run_generator(GeneratorInputs in) noexcept {
  bool panicked = false;
  // Held until the worker ends: freeing the generation's buffers is work
  // too.
  std::optional<Seat> seat;
  try {
    seat.emplace(tensor::Pool::global());
    const Guidance* guidance = in.guidance ? &*in.guidance : nullptr;
    Status result = with_step_graph(*in.graph_pool, guidance != nullptr, [&] {
      return generation_loop(*in.model, in.primed, guidance, std::move(in.chunks),
                             std::move(in.first_audio), std::move(in.rng), in.frames);
    });
    if (!result.ok()) {
      seat->away([&] { (void)in.audio.send(AudioItem(base::unexpected(std::move(result).error()))); });
    }
  } catch (...) {
    panicked = true;
  }
  // The session is free again before the queues close, so a reader that
  // sees the end can start the next generation at once.
  in.busy->store(false);
  in.busy.reset();
  in.graph_pool.reset();
  in.primed = TTSState{};
  in.guidance.reset();
  in.model.reset();
  in.frames.reset();
  in.audio.reset();
  return panicked;
}

bool run_decoder(DecoderInputs in) noexcept {
  bool panicked = false;
  // Held until the worker ends: freeing the generation's buffers is work
  // too.
  std::optional<Seat> seat;
  std::optional<CodecDecoderState> working;
  try {
    seat.emplace(tensor::Pool::global());
    decoder_body(in, working);
  } catch (...) {
    panicked = true;
  }
  working.reset();
  in.first_audio.reset();
  in.initial = CodecDecoderState{};
  in.chain = comp::Chain{};
  in.frames.reset();
  in.model.reset();
  in.audio.reset();
  return panicked;
}

bool run_single_thread(SingleThreadInputs in) noexcept {
  bool panicked = false;
  // Held until the worker ends: freeing the generation's buffers is work
  // too.
  std::optional<Seat> seat;
  std::optional<CodecDecoderState> working;
  try {
    seat.emplace(tensor::Pool::global());
    const Guidance* guidance = in.guidance ? &*in.guidance : nullptr;
    Status result = with_step_graph(*in.graph_pool, guidance != nullptr, [&]() -> Status {
      AudioOut out(*in.model, in.initial, in.chain, in.audio, working);
      DecodeSink sink(out);
      // The sink stops the loop quietly when the reader has gone; the tail
      // then goes nowhere, which the failed send ignores.
      RETURN_IF_ERROR(run_chunks(*in.model, in.primed, guidance, std::move(in.chunks),
                                 std::move(in.rng), sink));
      out.flush();
      return {};
    });
    if (!result.ok()) {
      seat->away([&] { (void)in.audio.send(AudioItem(base::unexpected(std::move(result).error()))); });
    }
  } catch (...) {
    panicked = true;
  }
  working.reset();
  in.initial = CodecDecoderState{};
  in.chain = comp::Chain{};
  in.busy->store(false);
  in.busy.reset();
  in.graph_pool.reset();
  in.primed = TTSState{};
  in.guidance.reset();
  in.model.reset();
  in.audio.reset();
  return panicked;
}

}  // namespace vask::synth
