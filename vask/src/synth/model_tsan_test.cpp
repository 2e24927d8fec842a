// Sessions on the tiny generated model: text becomes speech end to end.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "tools/make_model/model_maker.h"
#include "vask/src/checkpoint.h"
#include "vask/src/loader.h"
#include "vask/src/synth/session.h"
#include "vask/src/tok.h"
#include "vask/src/tts_model.h"

namespace vask::synth {
namespace {

// Unwraps a result, recording a test failure if it holds an error. It uses EXPECT because ASSERT
// returns without a value and would not compile in a function that returns T.
template <class T, class E>
T value_of(base::Expected<T, E> r) {
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // success.
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return std::move(r).value();
}

// The tiny model, loaded once, and a voice primed into a state.
struct Tiny {
  // Declared first and so destroyed last, after the model that was loaded from its directory.
  std::optional<model_maker::TempModel> dir;
  std::shared_ptr<const TTSModel> model;
  std::shared_ptr<const GenerationModel> gen;
  TTSState primed;
  TTSState unvoiced;  // the guidance null branch

  // The local static is built on first use, once even if several threads arrive together. All
  // tests share the result as const, so a session must work on copies of the primed states.
  static const Tiny& get() {
    static const Tiny tiny = [] {
      Tiny made;
      Tiny* t = &made;
      t->dir.emplace(value_of(model_maker::TempModel::create()));
      const TTSConfig config = value_of(checkpoint::read_config(t->dir->dir() / "config.json"));
      auto tok = std::make_shared<const Tok>(
          value_of(Tok::open((t->dir->dir() / "tokenizer.json").string())));
      const tensor::WeightPath root = value_of(loader::load_weights(t->dir->dir() / "model.q8.gguf"));
      t->model = std::make_shared<const TTSModel>(
          value_of(TTSModel::load(root, tok, config, {}, tensor::DType::kQ8_0)));
      t->gen = GenerationModel::of(t->model);
      // The speaker projection is optional; without one the loader gets a null pointer.
      const tensor::Tensor voice = value_of(loader::load_voice_emb(
          t->dir->dir() / "voices" / model_maker::kVoiceFiles[0].file, config.embeddings_ext,
          t->model->speaker_proj() ? &*t->model->speaker_proj() : nullptr));
      t->primed = value_of(t->model->init_flow_lm_state(1, kBudget));
      EXPECT_TRUE(t->model->prompt_audio(t->primed, voice).ok());
      // The null branch gets the same budget as the voiced state, since a guided step advances
      // both by one position.
      t->unvoiced = value_of(t->model->init_flow_lm_state(1, kBudget));
      EXPECT_TRUE(t->model->prompt_no_voice(t->unvoiced).ok());
      return made;
    }();
    return tiny;
  }

  // Each call gives a record with its own busy flag and graph pool, so sessions share only the
  // model and start from the same primed state and seed.
  SessionRecord record() const {
    SessionRecord r;
    r.model = gen;
    r.state = primed;
    r.busy = std::make_shared<std::atomic<bool>>(false);
    r.graph_pool = std::make_shared<GraphPool>();
    r.seq_budget = kBudget;
    r.start = primed.transformer_state.pos();
    r.seed = 4242424242424242ull;
    r.max_tokens = 4;  // a chunk per sentence
    return r;
  }

  static constexpr uint64_t kBudget = 400;
};

const std::string kText = "Hi. Go now.";

TEST(TinySession, TextBecomesRepeatableSpeech) {
  const Tiny& tiny = Tiny::get();
  SessionOf session(tiny.record());
  EXPECT_EQ(session.sample_rate(), 24000u);
  const uint64_t start = tiny.primed.transformer_state.pos();
  // Rules out an unprimed state, for which the unchanged-position check below would compare zero
  // with zero.
  ASSERT_GT(start, 0u);

  std::vector<float> a = value_of(session.say(kText));
  const int64_t hop = tiny.model->codec().hop();
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.size() % static_cast<size_t>(hop), 0u);
  for (float v : a) ASSERT_TRUE(std::isfinite(v));
  // The session's state is untouched: the same seed gives the same samples.
  EXPECT_EQ(tiny.primed.transformer_state.pos(), start);
  EXPECT_EQ(value_of(session.say(kText)), a);
  const std::vector<float> other = value_of(session.say_seeded(kText, 1));
  // The size test comes first because std::equal reads a.size() elements from other and would run
  // past the end of a shorter one. With equal sizes, one pair at least 1e-3 apart is enough to
  // count as different.
  EXPECT_TRUE(other.size() != a.size() || !std::equal(a.begin(), a.end(), other.begin(),
                                                       [](float x, float y) { return std::fabs(x - y) < 1e-3f; }));
  EXPECT_FALSE(session.busy());

  // One worker, decoding frame by frame: the same samples, exactly so from
  // one run to the next.
  SessionRecord r = tiny.record();
  r.single_thread = true;
  SessionOf single(std::move(r));
  const std::vector<float> one = value_of(single.say(kText));
  // The two-worker session may decode several frames per call and this one decodes one at a time,
  // so exact equality also shows that batch size does not change the samples.
  EXPECT_EQ(one, a);
  EXPECT_EQ(value_of(single.say(kText)), one);
}

TEST(TinySession, GuidedGeneration) {
  const Tiny& tiny = Tiny::get();
  SessionRecord r = tiny.record();
  r.cfg = Guidance{1.5f, tiny.unvoiced};
  SessionOf session(std::move(r));
  std::vector<float> a = value_of(session.say("Good morning."));
  ASSERT_FALSE(a.empty());
  for (float v : a) ASSERT_TRUE(std::isfinite(v));
  // Would fail if the first run had advanced the session's own null state instead of a copy.
  EXPECT_EQ(value_of(session.say("Good morning.")), a);
}

TEST(TinySession, ReleaseInTheMiddleFreesTheSession) {
  const Tiny& tiny = Tiny::get();
  SessionOf session(tiny.record());
  {
    SpeechStream s = value_of(session.stream(kText));
    ASSERT_TRUE(s.next().has_value());
  }
  // The stream was destroyed after one piece, with the rest unread. There is no wait here, so the
  // flag has to be clear by the time its destructor returns.
  EXPECT_FALSE(session.busy());
  EXPECT_TRUE(value_of(session.stream_tokens({1, 2, 3}, 0, std::make_unique<NormalRng>(
                                                              value_of(NormalRng::create(1, 0.3f)))))
                  .next()
                  .has_value());
}

TEST(TinySession, BatchedDecodingEqualsFrameByFrame) {
  const Tiny& tiny = Tiny::get();
  // Frames of two chunks, generated on this thread.
  std::vector<Frame> frames;
  {
    // All messages are queued before the first recv on this same thread, so this relies on
    // capacity 0 not making a send wait.
    auto [tx, rx] = make_channel<Frame>(0);
    auto [sig_tx, sig_rx] = make_channel<FirstAudio>(0);
    // Sent ahead because generation_loop waits for this message after its first frame, and no
    // other thread could send it then.
    ASSERT_TRUE(sig_tx.send(FirstAudio{}));
    // The caps allow 37 + 21 frames plus two markers, 60 messages in all; end of speech can make
    // it fewer.
    std::vector<Chunk> chunks = {Chunk{"", {5, 6, 7, 8}, 0, 37}, Chunk{"", {9, 10}, 0, 21}};
    ASSERT_TRUE(generation_loop(*tiny.gen, tiny.primed, nullptr, std::move(chunks),
                                std::move(sig_rx), std::make_unique<NormalRng>(
                                                       value_of(NormalRng::create(3, 0.3f))),
                                tx)
                    .ok());
    // Without this the recv loop below would wait forever once the queue is empty.
    tx.reset();
    while (auto f = rx.recv()) frames.push_back(std::move(*f));
  }
  ASSERT_GT(frames.size(), 20u);

  // Batched: everything is queued before the decoder starts, so it gathers
  // up to 16 frames per call.
  std::vector<float> batched;
  size_t batched_pieces = 0;
  {
    auto [tx, rx] = make_channel<Frame>(0);
    // Sends a copy, because the same frames are fed again one by one below.
    for (const Frame& f : frames) ASSERT_TRUE(tx.send(Frame(f)));
    tx.reset();
    auto [audio_tx, audio_rx] = make_channel<AudioItem>(0);
    auto [sig_tx, sig_rx] = make_channel<FirstAudio>(0);
    EXPECT_FALSE(run_decoder(DecoderInputs{std::move(sig_tx), std::move(rx), std::move(audio_tx),
                                           value_of(tiny.gen->init_codec_state()), comp::Chain(),
                                           tiny.gen}));
    while (auto item = audio_rx.recv()) {
      ++batched_pieces;
      const std::vector<float> piece = value_of(std::move(*item));
      batched.insert(batched.end(), piece.begin(), piece.end());
    }
  }
  // The size includes the markers. If both chunks reach their caps, 60 / 4 gives a limit of 15,
  // while batches of 16, 16, 5 and 16, 5 make 5 pieces.
  EXPECT_LT(batched_pieces, frames.size() / 4);

  // Frame by frame: the next frame goes out only once the last one's piece
  // has come back.
  std::vector<float> single;
  {
    auto [tx, rx] = make_channel<Frame>(kFrameQueueCapacity);
    auto [audio_tx, audio_rx] = make_channel<AudioItem>(kAudioQueueCapacity);
    auto [sig_tx, sig_rx] = make_channel<FirstAudio>(0);
    // The decoder needs its own thread here because the test feeds it and reads from it in turns.
    // The lambda is mutable so that it can move its inputs on into run_decoder.
    std::thread decoder([in = DecoderInputs{std::move(sig_tx), std::move(rx), std::move(audio_tx),
                                            value_of(tiny.gen->init_codec_state()), comp::Chain(),
                                            tiny.gen}]() mutable {
      EXPECT_FALSE(run_decoder(std::move(in)));
    });
    // Checks inside stop the feeding but never skip the join below.
    auto& frame_tx = tx;  // lambdas may not capture structured bindings everywhere
    auto& audio_in = audio_rx;
    // A failed ASSERT returns only from this lambda. Returning from the test itself would destroy
    // a joinable std::thread, which terminates the program.
    [&] {
      for (const Frame& f : frames) {
        ASSERT_TRUE(frame_tx.send(Frame(f)));
        // A marker resets the codec and yields no piece, so a recv here would block.
        if (std::holds_alternative<ChunkEnd>(f)) continue;
        // Holding back the next frame keeps each batch at one. After the first piece the decoder
        // may wait up to kDecodeBatchWait for more frames before it decodes the one it has.
        std::optional<AudioItem> item = audio_in.recv();
        ASSERT_TRUE(item.has_value());
        const std::vector<float> piece = value_of(std::move(*item));
        single.insert(single.end(), piece.begin(), piece.end());
      }
    }();
    // Ends the decoder, which then releases its audio sender. The counting loop and the join both
    // depend on that, so this has to come first.
    tx.reset();
    size_t extra = 0;
    while (audio_rx.recv()) ++extra;
    // The chain is empty and has no latency to flush, so no tail may follow the pieces already
    // read.
    EXPECT_EQ(extra, 0u);
    decoder.join();
  }
  // The codec computes a frame the same way in any batch.
  EXPECT_EQ(batched, single);
}

}  // namespace
}  // namespace vask::synth
