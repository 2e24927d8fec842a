// The generator and decoder bodies driven on the test thread, with queues
// large enough that nothing waits: every ordering here is fixed.
#include "vask/src/synth/generation.h"

#include <gtest/gtest.h>

#include <limits>

#include "vask/src/synth/fake_model_test_util.h"

namespace vask::synth {
namespace {

using testing::CountingRng;
using testing::FakeModel;
using testing::kHop;

Chunk chunk(TokenId eos_at, uint64_t frames_after_eos, uint64_t max_frames,
            TokenId behaviour = testing::kNormal) {
  return Chunk{"", {eos_at, behaviour}, frames_after_eos, max_frames};
}

// What the frame queue received: frames per chunk, closed by markers.
struct LoopRun {
  std::vector<uint64_t> frames_per_chunk;  // the last entry may be unterminated
  bool open_chunk = false;                 // frames after the last marker
  std::vector<float> firsts;               // latent[0] of every frame, in order
  Status status;
};

LoopRun drain(Receiver<Frame>& rx, Status status) {
  LoopRun run{{}, false, {}, std::move(status)};
  uint64_t n = 0;
  for (;;) {
    auto p = rx.try_recv();
    if (!p.item) break;
    if (std::holds_alternative<ChunkEnd>(*p.item)) {
      run.frames_per_chunk.push_back(n);
      n = 0;
    } else {
      run.firsts.push_back(std::get<tensor::Tensor>(*p.item).to_vector()[0]);
      ++n;
    }
  }
  if (n > 0) {
    run.frames_per_chunk.push_back(n);
    run.open_chunk = true;
  }
  return run;
}

// Runs the loop with the first audio already signalled.
LoopRun run_loop(FakeModel& model, std::vector<Chunk> chunks, const Guidance* guidance = nullptr) {
  auto [tx, rx] = make_channel<Frame>(0);
  auto [sig_tx, sig_rx] = make_channel<FirstAudio>(0);
  EXPECT_TRUE(sig_tx.send(FirstAudio{}));
  sig_tx.reset();  // a second wait would find the signal closed and stop early
  Status s = generation_loop(model, TTSState{}, guidance, std::move(chunks), std::move(sig_rx),
                             std::make_unique<CountingRng>(), tx);
  return drain(rx, std::move(s));
}

TEST(GenerationLoop, FramesAfterEndOfSpeech) {
  struct Case {
    TokenId eos_at;            // first frame judged end of speech (0: none)
    uint64_t frames_after_eos;
    uint64_t max_frames;
    uint64_t frames;           // expected
  };
  const Case cases[] = {
      {1, 0, 10, 1},   // the end-of-speech frame itself is sent
      {10, 1, 50, 11},
      {3, 3, 5, 5},    // the cap wins
      {0, 2, 7, 7},    // no end of speech: max_frames
      {4, 2, 50, 6},   // judged again during the countdown: no restart
      {1, 0, 0, 0},    // max_frames 0: only the marker
  };
  std::vector<Chunk> chunks;
  std::vector<uint64_t> expected;
  for (const Case& c : cases) {
    chunks.push_back(chunk(c.eos_at, c.frames_after_eos, c.max_frames));
    expected.push_back(c.frames);
  }
  FakeModel model;
  LoopRun run = run_loop(model, chunks);
  ASSERT_TRUE(run.status.ok()) << run.status.error().to_string();
  EXPECT_EQ(run.frames_per_chunk, expected);
  EXPECT_FALSE(run.open_chunk);
  // Every chunk's first step had no previous latent, every later one its own.
  EXPECT_EQ(model.prev_errors.load(), 0u);
  // The sampler runs on across chunks.
  for (size_t i = 0; i < run.firsts.size(); ++i) EXPECT_EQ(run.firsts[i], static_cast<float>(i));

  // Each case alone gives the same count (the one generation above also
  // waited for the first audio only once).
  for (const Case& c : cases) {
    FakeModel m;
    LoopRun one = run_loop(m, {chunk(c.eos_at, c.frames_after_eos, c.max_frames)});
    EXPECT_EQ(one.frames_per_chunk, std::vector<uint64_t>{c.frames}) << c.eos_at;
  }
}

TEST(GenerationLoop, GuidedStepsDecideEndOfSpeechThemselves) {
  FakeModel model;
  Guidance g{1.5f, TTSState{}};
  LoopRun run = run_loop(model, {chunk(2, 1, 20), chunk(0, 0, 4)}, &g);
  ASSERT_TRUE(run.status.ok());
  EXPECT_EQ(run.frames_per_chunk, (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(model.guided_steps.load(), 7u);
  EXPECT_EQ(model.null_prompts.load(), 2u);  // one null prompt per chunk
}

TEST(GenerationLoop, FailuresStopWithoutAMarker) {
  {  // the second chunk's prompt fails
    FakeModel model;
    LoopRun run = run_loop(model, {chunk(2, 0, 9), chunk(2, 0, 9, testing::kFailPrompt),
                                   chunk(2, 0, 9)});
    ASSERT_FALSE(run.status.ok());
    EXPECT_EQ(run.status.error().kind(), Error::Kind::kTensorLibrary);
    EXPECT_EQ(run.status.error().to_string(), "scripted prompt failure");
    EXPECT_EQ(run.frames_per_chunk, std::vector<uint64_t>{2});
    EXPECT_FALSE(run.open_chunk);
  }
  {  // the third step of the first chunk fails: two frames, no marker
    FakeModel model;
    LoopRun run = run_loop(model, {chunk(0, 0, 9, testing::kFailStep)});
    ASSERT_FALSE(run.status.ok());
    EXPECT_EQ(run.frames_per_chunk, std::vector<uint64_t>{2});
    EXPECT_TRUE(run.open_chunk);
  }
}

TEST(GenerationLoop, EndsQuietlyWhenTheDecoderIsGone) {
  FakeModel model;
  {  // the frame queue's receiver is gone
    auto [tx, rx] = make_channel<Frame>(0);
    auto [sig_tx, sig_rx] = make_channel<FirstAudio>(0);
    rx.reset();
    Status s = generation_loop(model, TTSState{}, nullptr, {chunk(0, 0, 50)}, std::move(sig_rx),
                               std::make_unique<CountingRng>(), tx);
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(model.steps.load(), 1u);
  }
  {  // the decoder ends before its first audio: the loop stops after the
     // generation's first frame, where it waits for the signal
    auto [tx, rx] = make_channel<Frame>(0);
    auto [sig_tx, sig_rx] = make_channel<FirstAudio>(0);
    sig_tx.reset();
    Status s = generation_loop(model, TTSState{}, nullptr, {chunk(0, 0, 50), chunk(0, 0, 50)},
                               std::move(sig_rx), std::make_unique<CountingRng>(), tx);
    EXPECT_TRUE(s.ok());
    LoopRun run = drain(rx, {});
    EXPECT_EQ(run.frames_per_chunk, std::vector<uint64_t>{1});
    EXPECT_TRUE(run.open_chunk);
  }
}

TEST(FrameEos, LogitsAreComparedStrictly) {
  struct Case {
    std::vector<float> logits;
    bool end;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {{{0.5f}, false}, {{0.50001f}, true}, {{nan}, false},
                        {{}, false},     {{0.1f, 9.0f}, false}, {{0.9f, 0.0f}, true}};
  for (const Case& c : cases) {
    auto t = tensor::Tensor::from_data({1, static_cast<int64_t>(c.logits.size())}, c.logits);
    ASSERT_TRUE(t.ok());
    Result<bool> end = FrameEos::logits(std::move(t).value()).resolve(0.5f);
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(*end, c.end) << (c.logits.empty() ? -1.0f : c.logits[0]);
  }
  EXPECT_TRUE(*FrameEos::decided(true).resolve(100.0f));
  EXPECT_FALSE(*FrameEos::decided(false).resolve(-100.0f));
}

// ---------------------------------------------------------------- decoder

tensor::Tensor latent(float first, TokenId behaviour = testing::kNormal) {
  return tensor::Tensor::from_data({1, 1, 3}, std::vector<float>{first, static_cast<float>(behaviour), 0})
      .value();
}

struct DecoderRun {
  std::vector<AudioItem> items;
  bool signalled = false;
  bool panicked = false;
};

// Queues `frames`, closes the queue (unless keep_open) and runs the decoder
// to its end.
DecoderRun run_decoder_on(std::vector<Frame> frames, std::vector<comp::ModuleConfig> modules = {},
                          bool reader_gone = false) {
  auto model = std::make_shared<FakeModel>();
  auto [frame_tx, frame_rx] = make_channel<Frame>(0);
  for (Frame& f : frames) EXPECT_TRUE(frame_tx.send(std::move(f)));
  frame_tx.reset();
  auto [audio_tx, audio_rx] = make_channel<AudioItem>(0);
  auto [sig_tx, sig_rx] = make_channel<FirstAudio>(0);
  if (reader_gone) audio_rx.reset();
  auto chain = comp::Chain::from_modules(modules, model->sample_rate());
  EXPECT_TRUE(chain.ok());
  DecoderRun run;
  run.panicked = run_decoder(DecoderInputs{std::move(sig_tx), std::move(frame_rx),
                                           std::move(audio_tx), CodecDecoderState{},
                                           std::move(chain).value(), model});
  while (auto item = audio_rx.recv()) run.items.push_back(std::move(*item));
  run.signalled = sig_rx.recv().has_value();
  return run;
}

std::vector<float> joined(const std::vector<AudioItem>& items) {
  std::vector<float> all;
  for (const AudioItem& it : items) {
    EXPECT_TRUE(it.ok());
    if (it.ok()) all.insert(all.end(), it.value().begin(), it.value().end());
  }
  return all;
}

TEST(Decoder, BatchesWithinChunksAndResetsAtChunkEnds) {
  // 37 frames, a marker, a lone marker, 5 frames, a marker: batches of 16, 16
  // and 5 with the codec carried across them, then a fresh codec.
  std::vector<Frame> frames;
  std::vector<float> a, b;
  for (int i = 0; i < 37; ++i) {
    frames.emplace_back(latent(0.25f * static_cast<float>(i)));
    a.push_back(0.25f * static_cast<float>(i));
  }
  frames.emplace_back(ChunkEnd{});
  frames.emplace_back(ChunkEnd{});
  for (int i = 0; i < 5; ++i) {
    // The plain-value form of a frame is accepted too.
    frames.emplace_back(FlatLatent{{-1.0f - static_cast<float>(i), 0, 0}, {1, 1, 3}});
    b.push_back(-1.0f - static_cast<float>(i));
  }
  frames.emplace_back(ChunkEnd{});
  DecoderRun run = run_decoder_on(std::move(frames));
  EXPECT_FALSE(run.panicked);
  ASSERT_EQ(run.items.size(), 4u);
  const size_t sizes[] = {16, 16, 5, 5};
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(run.items[i].ok());
    EXPECT_EQ(run.items[i].value().size(), sizes[i] * kHop) << i;
  }
  std::vector<float> expected = FakeModel::expected_pcm(a);
  const std::vector<float> second = FakeModel::expected_pcm(b);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(joined(run.items), expected);
  EXPECT_TRUE(run.signalled);
}

TEST(Decoder, ChainLatencyIsCutOnceAndFlushedAtTheEnd) {
  // A compressor of ratio 1 only delays by its look-ahead, so after the cut
  // and the flush the samples are exactly the codec's.
  struct Case {
    int frames;
    float lookahead_ms;  // at 8 kHz: 1 ms = 8 samples
  };
  for (const Case& c : {Case{6, 1.0f}, Case{6, 2.0f}, Case{1, 2.0f}, Case{3, 0.0f}}) {
    std::vector<Frame> frames;
    std::vector<float> firsts;
    for (int i = 0; i < c.frames; ++i) {
      frames.emplace_back(latent(static_cast<float>(i)));
      frames.emplace_back(ChunkEnd{});  // one piece per frame, codec reset each time
      firsts.push_back(static_cast<float>(i));
    }
    DecoderRun run = run_decoder_on(
        std::move(frames), {comp::CompressorConfig{.threshold_db = -60, .ratio = 1,
                                                   .lookahead_ms = c.lookahead_ms}});
    const size_t latency = static_cast<size_t>(c.lookahead_ms * 8);
    std::vector<float> expected;
    for (float f : firsts) {
      std::vector<float> one = FakeModel::expected_pcm({f});
      expected.insert(expected.end(), one.begin(), one.end());
    }
    // One piece per frame, plus the tail when anything was cut.
    ASSERT_EQ(run.items.size(), static_cast<size_t>(c.frames) + (latency > 0 ? 1 : 0));
    EXPECT_EQ(joined(run.items), expected) << c.frames << " " << c.lookahead_ms;
    if (latency > 0) {
      const size_t n = static_cast<size_t>(c.frames) * kHop;
      EXPECT_EQ(run.items.back().value().size(), std::min(latency, n));
      // Pieces shorter than what is still to cut are sent empty; the first
      // piece counts as the first audio all the same.
      if (latency >= static_cast<size_t>(kHop)) {
        EXPECT_TRUE(run.items[0].value().empty());
      }
    }
    EXPECT_TRUE(run.signalled);
  }
}

TEST(Decoder, NothingToDecode) {
  {  // the queue closes at once: nothing sent, no signal
    DecoderRun run = run_decoder_on({}, {comp::LimiterConfig{.lookahead_ms = 1}});
    EXPECT_TRUE(run.items.empty());
    EXPECT_FALSE(run.signalled);
  }
  {  // markers alone only reset the codec
    DecoderRun run = run_decoder_on({ChunkEnd{}, ChunkEnd{}});
    EXPECT_TRUE(run.items.empty());
    EXPECT_FALSE(run.signalled);
  }
}

TEST(Decoder, AFailureIsOneErrorItem) {
  {  // the second batch fails: one piece, one error, nothing after
    std::vector<Frame> frames;
    frames.emplace_back(latent(1));
    frames.emplace_back(ChunkEnd{});
    frames.emplace_back(latent(2, testing::kFailDecode));
    frames.emplace_back(latent(3));
    DecoderRun run = run_decoder_on(std::move(frames));
    ASSERT_EQ(run.items.size(), 2u);
    EXPECT_TRUE(run.items[0].ok());
    ASSERT_FALSE(run.items[1].ok());
    EXPECT_EQ(run.items[1].error().to_string(), "scripted decode failure");
    EXPECT_TRUE(run.signalled);
  }
  {  // a frame whose values do not fit its shape; no piece, so no signal
    std::vector<Frame> frames;
    frames.emplace_back(FlatLatent{{1, 2}, {1, 1, 3}});
    DecoderRun run = run_decoder_on(std::move(frames));
    ASSERT_EQ(run.items.size(), 1u);
    EXPECT_FALSE(run.items[0].ok());
    EXPECT_EQ(run.items[0].error().kind(), Error::Kind::kTensorLibrary);
    EXPECT_FALSE(run.signalled);
  }
  {  // an exception: caught, reported by the flag, everything released
    std::vector<Frame> frames;
    frames.emplace_back(latent(1));
    frames.emplace_back(latent(2, testing::kThrowDecode));
    DecoderRun run = run_decoder_on(std::move(frames));
    EXPECT_TRUE(run.panicked);
    EXPECT_TRUE(run.items.empty());  // both frames were one batch
  }
}

TEST(Decoder, StopsAtItsFirstSendWhenTheReaderIsGone) {
  auto model = std::make_shared<FakeModel>();
  auto [frame_tx, frame_rx] = make_channel<Frame>(0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(frame_tx.send(latent(1)));
    ASSERT_TRUE(frame_tx.send(ChunkEnd{}));
  }
  auto [audio_tx, audio_rx] = make_channel<AudioItem>(0);
  audio_rx.reset();
  auto [sig_tx, sig_rx] = make_channel<FirstAudio>(0);
  EXPECT_FALSE(run_decoder(DecoderInputs{std::move(sig_tx), std::move(frame_rx), std::move(audio_tx),
                                         CodecDecoderState{}, comp::Chain(), model}));
  EXPECT_EQ(model->decode_calls.load(), 1u);
  EXPECT_FALSE(frame_tx.send(latent(1)));  // the frame receiver is released
  EXPECT_FALSE(sig_rx.recv().has_value());
}

// ---------------------------------------------------------- generator end

struct GeneratorRun {
  bool panicked = false;
  LoopRun frames;
  std::vector<AudioItem> audio;
  bool busy = true;
};

GeneratorRun run_generator_on(std::vector<Chunk> chunks) {
  auto [frame_tx, frame_rx] = make_channel<Frame>(0);
  auto [sig_tx, sig_rx] = make_channel<FirstAudio>(0);
  EXPECT_TRUE(sig_tx.send(FirstAudio{}));
  auto [audio_tx, audio_rx] = make_channel<AudioItem>(0);
  auto busy = std::make_shared<std::atomic<bool>>(true);
  GeneratorRun run;
  run.panicked = run_generator(GeneratorInputs{
      std::move(frame_tx), std::move(sig_rx), std::move(audio_tx), TTSState{}, std::move(chunks),
      std::nullopt, busy, std::make_shared<GraphPool>(), std::make_shared<FakeModel>(),
      std::make_unique<CountingRng>()});
  run.busy = busy->load();
  // Both queues must have ended: recv would otherwise wait forever.
  while (auto f = frame_rx.recv()) {
    if (std::holds_alternative<ChunkEnd>(*f)) {
      run.frames.frames_per_chunk.push_back(0);
    }
  }
  while (auto a = audio_rx.recv()) run.audio.push_back(std::move(*a));
  return run;
}

TEST(Generator, ReportsItsErrorOnceAndFreesTheSession) {
  GeneratorRun ok = run_generator_on({chunk(1, 0, 5), chunk(1, 0, 5)});
  EXPECT_FALSE(ok.panicked);
  EXPECT_FALSE(ok.busy);
  EXPECT_EQ(ok.frames.frames_per_chunk.size(), 2u);
  EXPECT_TRUE(ok.audio.empty());

  GeneratorRun failed = run_generator_on({chunk(1, 0, 5), chunk(1, 0, 5, testing::kFailPrompt)});
  EXPECT_FALSE(failed.panicked);
  EXPECT_FALSE(failed.busy);
  ASSERT_EQ(failed.audio.size(), 1u);
  EXPECT_EQ(failed.audio[0].error().to_string(), "scripted prompt failure");

  GeneratorRun thrown = run_generator_on({chunk(0, 0, 9, testing::kThrowStep)});
  EXPECT_TRUE(thrown.panicked);
  EXPECT_FALSE(thrown.busy);
  EXPECT_TRUE(thrown.audio.empty());
}

}  // namespace
}  // namespace vask::synth
