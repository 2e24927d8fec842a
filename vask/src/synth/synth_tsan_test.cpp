// Sessions and their streams with the scripted model: the threads really
// run, and every ordering a test relies on is fixed by a latch or a channel.
#include "vask/src/synth/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <limits>
#include <thread>

#include "tensor/pool.h"
#include "vask/src/fake_tokenizers_test_util.h"
#include "vask/src/synth/generation.h"
#include "vask/src/synth/fake_model_test_util.h"

namespace vask::synth {
namespace {

using testing::CountingRng;
using testing::FakeModel;
using testing::kHop;

constexpr uint64_t kBudget = 100000;

Chunk chunk(TokenId eos_at, uint64_t frames_after_eos, uint64_t max_frames,
            TokenId behaviour = testing::kNormal) {
  return Chunk{"", {eos_at, behaviour}, frames_after_eos, max_frames};
}

SessionRecord record_of(std::shared_ptr<FakeModel> model) {
  SessionRecord r;
  r.model = std::move(model);
  r.busy = std::make_shared<std::atomic<bool>>(false);
  r.graph_pool = std::make_shared<GraphPool>();
  r.seq_budget = kBudget;
  r.start = 10;
  r.seed = 7;
  return r;
}

std::unique_ptr<Rng> counting() { return std::make_unique<CountingRng>(); }

std::unique_ptr<Rng> normal(uint64_t seed) {
  return std::make_unique<NormalRng>(NormalRng::create(seed, 0.3f).value());
}

// Every item until the end; errors as their text.
struct Drained {
  std::vector<float> samples;
  std::vector<std::string> errors;
  size_t pieces = 0;
};

Drained drain(SpeechStream& s) {
  Drained d;
  while (auto item = s.next()) {
    if (item->ok()) {
      ++d.pieces;
      d.samples.insert(d.samples.end(), item->value().begin(), item->value().end());
    } else {
      d.errors.push_back(item->error().to_string());
    }
  }
  EXPECT_FALSE(s.next().has_value());  // the stream stays ended
  return d;
}

// A worker's send on a full audio queue, filled by the other sender, waits
// without its seat: in a one-thread pool another thread takes the seat
// meanwhile, and the send goes through once the reader takes an item.
TEST(Session, ASendOnAFullQueueWaitsWithoutItsSeat) {
  tensor::Pool pool(1);
  auto [tx, rx] = make_channel<AudioItem>(1);
  Sender<AudioItem> other = tx.clone();
  ASSERT_TRUE(other.send(AudioItem(std::vector<float>{1})));
  std::latch seated(1);
  std::atomic<bool> sent{false};
  std::thread worker([&, tx = std::move(tx)]() mutable {
    tensor::Pool::Seat seat(pool);
    seated.count_down();
    sent = seated_send(tx, AudioItem(std::vector<float>{2}));
    EXPECT_EQ(tensor::Pool::Seat::held(), &seat);  // seated again
  });
  seated.wait();
  // Taken while the send waits. Should the send keep the seat, the reader
  // takes its item after a long while, which frees the send and its seat.
  std::atomic<bool> taken{false};
  std::thread taker([&] {
    tensor::Pool::Seat seat(pool);
    taken = true;
  });
  for (int i = 0; i < 30000 && !taken.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(taken.load());
  EXPECT_FALSE(sent.load());
  std::vector<float> got;
  for (int i = 0; i < 2; ++i) got.push_back(rx.recv().value().value().at(0));
  worker.join();
  taker.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(got, (std::vector<float>{1, 2}));
}

TEST(Session, GenerationsAreRepeatableAndLeaveTheSessionAsItWas) {
  auto model = std::make_shared<FakeModel>();
  model->tokenizer_ = std::make_shared<vask::testing::CharTokenizer>();
  SessionOf session(record_of(model));
  // The same seed twice, through the text road and through stream_tokens;
  // several chunks, so the sampler runs on across chunks.
  const std::string text = "One sentence here. Another one there. And a third.";
  Result<std::vector<float>> a = session.say(text);
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  Result<std::vector<float>> b = session.say_seeded(text, 7);
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(a->empty());
  EXPECT_EQ(*a, *b);
  Result<std::vector<float>> c = session.say_seeded(text, 8);
  ASSERT_TRUE(c.ok());
  EXPECT_NE(*a, *c);
  EXPECT_FALSE(session.busy());

  std::vector<float> runs[2];
  for (auto& run : runs) {
    auto s = session.stream_tokens({0, testing::kNormal}, 0, normal(3));
    ASSERT_TRUE(s.ok());
    run = drain(*s).samples;
  }
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_EQ(model->prev_errors.load(), 0u);
}

TEST(Session, OneWorkerAndTwoWorkersGiveTheSameSamples) {
  // Frame-by-frame decoding on one worker against whatever batches the
  // decoder worker gathers.
  std::vector<float> out[2];
  for (int single = 0; single < 2; ++single) {
    SessionRecord r = record_of(std::make_shared<FakeModel>());
    r.single_thread = single == 1;
    r.modules = {comp::LimiterConfig{.lookahead_ms = 1, .ceiling_db = 0, .release_ms = 5}};
    SessionOf session(std::move(r));
    auto s = session.stream_chunks({chunk(20, 3, 40), chunk(0, 0, 33), chunk(5, 0, 9)}, counting());
    ASSERT_TRUE(s.ok());
    Drained d = drain(*s);
    EXPECT_TRUE(d.errors.empty());
    out[single] = d.samples;
  }
  EXPECT_EQ(out[0].size(), (23 + 33 + 5) * static_cast<size_t>(kHop));
  EXPECT_EQ(out[0], out[1]);
}

TEST(Session, BusyWhileAStreamLivesAndFreeAfterIt) {
  auto model = std::make_shared<FakeModel>();
  SessionOf session(record_of(model));
  // Longer than the queues hold, and never read: the generation stays in
  // flight.
  auto first = session.stream_chunks({chunk(0, 0, 500)}, counting());
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(session.busy());
  auto second = session.stream_chunks({chunk(0, 0, 5)}, counting());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), Error::Kind::kBusy);
  EXPECT_EQ(second.error().to_string(),
            "a generation is already in flight on this session; finish or drop that SpeechStream "
            "first, or build a second session");
  // The first stream goes on delivering all its audio.
  Drained d = drain(*first);
  EXPECT_EQ(d.samples.size(), 500u * kHop);
  EXPECT_FALSE(session.busy());  // free as soon as the end was seen
  auto third = session.stream_chunks({chunk(0, 0, 5)}, counting());
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(drain(*third).samples.size(), 5u * kHop);

  // Released right after creation, before anything was read.
  {
    auto s = session.stream_chunks({chunk(0, 0, 500)}, counting());
    ASSERT_TRUE(s.ok());
  }
  EXPECT_FALSE(session.busy());
  EXPECT_TRUE(session.stream_chunks({chunk(0, 0, 1)}, counting()).ok());
}

TEST(Session, SimultaneousStartsLetExactlyOneIn) {
  SessionOf session(record_of(std::make_shared<FakeModel>()));
  constexpr int kThreads = 6;
  std::latch go(kThreads);
  std::vector<std::optional<Result<SpeechStream>>> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      // Never read and longer than the queues hold: the winner stays in flight.
      results[i].emplace(session.stream_chunks({chunk(0, 0, 50000)}, counting()));
    });
  }
  for (std::thread& t : threads) t.join();
  int started = 0;
  for (auto& r : results) {
    if (r->ok()) {
      ++started;
    } else {
      EXPECT_EQ(r->error().kind(), Error::Kind::kBusy);
    }
  }
  EXPECT_EQ(started, 1);
  results.clear();  // releases the one generation
  EXPECT_FALSE(session.busy());
}

TEST(Session, ReleasingMidGenerationStopsBothWorkers) {
  {  // after one piece
    auto model = std::make_shared<FakeModel>();
    SessionOf session(record_of(model));
    auto s = session.stream_chunks({chunk(0, 0, 50000)}, counting());
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s->next().has_value());
    *s = SpeechStream(Receiver<AudioItem>(), {}, 0);  // releases the generation
    EXPECT_FALSE(session.busy());
    EXPECT_LT(model->steps.load(), 50000u);
  }
  {  // while the generator waits on a full frame queue
    auto model = std::make_shared<FakeModel>();
    std::latch stuck(1);
    model->on_step = [&](uint64_t n) {
      if (n == 21) stuck.count_down();  // the queues now hold at least 20 frames
    };
    SessionOf session(record_of(model));
    std::optional<SpeechStream> s;
    {
      auto started = session.stream_chunks({chunk(0, 0, 50000)}, counting());
      ASSERT_TRUE(started.ok());
      s.emplace(std::move(started).value());
    }
    stuck.wait();
    s.reset();
    EXPECT_FALSE(session.busy());
    EXPECT_LT(model->steps.load(), 50000u);
  }
}

TEST(Session, AnErrorInTheSecondChunkEndsTheStreamAfterTheFirstChunksAudio) {
  auto model = std::make_shared<FakeModel>();
  std::latch first_chunk_heard(1);
  model->on_prompt = [&](uint64_t n) {
    if (n == 1) first_chunk_heard.wait();
  };
  SessionOf session(record_of(model));
  auto s = session.stream_chunks({chunk(0, 0, 40), chunk(0, 0, 40, testing::kFailPrompt),
                                  chunk(0, 0, 40)},
                                 counting());
  // Opens the latch on every way out (before the stream's release joins the
  // workers), so a failed check cannot leave the generator waiting.
  struct Opener {
    std::latch& latch;
    bool open = false;
    void operator()() {
      if (!open) latch.count_down();
      open = true;
    }
    ~Opener() { (*this)(); }
  } opener{first_chunk_heard};
  ASSERT_TRUE(s.ok());
  size_t samples = 0;
  while (samples < 40u * kHop) {
    auto item = s->next();
    ASSERT_TRUE(item.has_value() && item->ok());
    samples += item->value().size();
  }
  EXPECT_EQ(samples, 40u * kHop);
  opener();
  auto item = s->next();
  ASSERT_TRUE(item.has_value());
  ASSERT_FALSE(item->ok());
  EXPECT_EQ(item->error().to_string(), "scripted prompt failure");
  EXPECT_FALSE(s->next().has_value());
  EXPECT_FALSE(session.busy());
  EXPECT_EQ(model->prompts.load(), 2u);  // the third chunk never started
}

TEST(Session, AWorkerThatThrowsEndsTheStreamWithThePanicError) {
  const std::string panicked(kWorkerPanicked);
  {  // the generator, after two frames: their audio comes first
    SessionOf session(record_of(std::make_shared<FakeModel>()));
    auto s = session.stream_chunks({chunk(0, 0, 10, testing::kThrowStep)}, counting());
    ASSERT_TRUE(s.ok());
    Drained d = drain(*s);
    EXPECT_EQ(d.samples.size(), 2u * kHop);
    ASSERT_EQ(d.errors.size(), 1u);
    EXPECT_EQ(d.errors[0], panicked);
    EXPECT_FALSE(session.busy());
  }
  {  // the decoder
    SessionOf session(record_of(std::make_shared<FakeModel>()));
    auto s = session.stream_chunks({chunk(0, 0, 10, testing::kThrowDecode)}, counting());
    ASSERT_TRUE(s.ok());
    Drained d = drain(*s);
    ASSERT_EQ(d.errors.size(), 1u);
    EXPECT_EQ(d.errors[0], panicked);
    EXPECT_FALSE(session.busy());
  }
  {  // the single worker
    SessionRecord r = record_of(std::make_shared<FakeModel>());
    r.single_thread = true;
    SessionOf session(std::move(r));
    auto s = session.stream_chunks({chunk(0, 0, 10, testing::kThrowStep)}, counting());
    ASSERT_TRUE(s.ok());
    Drained d = drain(*s);
    EXPECT_EQ(d.samples.size(), 2u * kHop);
    ASSERT_EQ(d.errors.size(), 1u);
    EXPECT_EQ(d.errors[0], panicked);
    EXPECT_FALSE(session.busy());
  }
}

TEST(Session, ADecodingErrorIsTheLastItem) {
  for (bool single : {false, true}) {
    SessionRecord r = record_of(std::make_shared<FakeModel>());
    r.single_thread = single;
    SessionOf session(std::move(r));
    auto s = session.stream_chunks({chunk(1, 0, 5), chunk(0, 0, 5, testing::kFailDecode)},
                                   counting());
    ASSERT_TRUE(s.ok());
    Drained d = drain(*s);
    ASSERT_EQ(d.errors.size(), 1u) << single;
    EXPECT_EQ(d.errors[0], "scripted decode failure");
    EXPECT_FALSE(session.busy());
  }
}

TEST(Session, BudgetChecksComeFirstAndSaturate) {
  auto model = std::make_shared<FakeModel>();
  SessionRecord r = record_of(model);
  r.start = 40;
  r.seq_budget = 100;
  SessionOf session(std::move(r));
  struct Case {
    std::vector<Chunk> chunks;
    uint64_t needed;  // 0: accepted
  };
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const Case cases[] = {
      {{Chunk{"", std::vector<TokenId>(20, 0), 0, 40}}, 0},           // exactly the budget
      {{Chunk{"", std::vector<TokenId>(20, 0), 0, 41}}, 101},         // one more position
      {{Chunk{"", std::vector<TokenId>(10, 0), 0, 10},                // the largest chunk
        Chunk{"", std::vector<TokenId>(30, 0), 0, 30},                // decides, not the sum
        Chunk{"", std::vector<TokenId>(5, 0), 0, 5}},
       0},
      {{Chunk{"", {0}, 0, max - 20}}, max},                           // saturates
      {{}, 0},                                                         // nothing to check
  };
  for (const Case& c : cases) {
    auto s = session.stream_chunks(c.chunks, counting());
    if (c.needed == 0) {
      ASSERT_TRUE(s.ok()) << s.error().to_string();
      drain(*s);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().kind(), Error::Kind::kKvBudgetExceeded);
      EXPECT_EQ(s.error().first(), c.needed);
      EXPECT_EQ(s.error().second(), 100u);
      EXPECT_FALSE(session.busy());
    }
  }
  // A refused request leaves a running generation's claim alone. The
  // generation is held at its first step until the check is done, so it
  // cannot end and give the claim back on its own.
  std::latch checked(1);
  model->on_step = [&](uint64_t) { checked.wait(); };
  auto running = session.stream_chunks({chunk(0, 0, 50)}, counting());
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(session.stream_chunks({chunk(0, 0, 1000)}, counting()).ok());
  EXPECT_TRUE(session.busy());
  checked.count_down();
}

TEST(Session, FailuresAfterTheClaimGiveItBack) {
  {
    auto model = std::make_shared<FakeModel>();
    model->fail_codec_init = true;
    SessionOf session(record_of(model));
    auto s = session.stream_chunks({chunk(0, 0, 5)}, counting());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().to_string(), "scripted codec failure");
    EXPECT_FALSE(session.busy());
  }
  {
    SessionRecord r = record_of(std::make_shared<FakeModel>());
    r.modules = {comp::CompressorConfig{.release_ms = std::numeric_limits<float>::quiet_NaN()}};
    SessionOf session(std::move(r));
    auto s = session.stream_chunks({chunk(0, 0, 5)}, counting());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), Error::Kind::kInvalidInput);
    EXPECT_FALSE(session.busy());
  }
}

TEST(Session, StreamTokensMakesOneChunk) {
  auto model = std::make_shared<FakeModel>();
  SessionRecord r = record_of(model);
  r.start = 40;
  r.seq_budget = 81;
  SessionOf session(std::move(r));
  auto empty = session.stream_tokens({}, 0, counting());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), Error::Kind::kInvalidInput);
  EXPECT_EQ(empty.error().to_string(), "nothing to synthesize: no tokens");
  // Without end of speech the chunk runs to its cap: 38 frames for 3 tokens.
  auto s = session.stream_tokens({0, testing::kNormal, 0}, 0, counting());
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(drain(*s).samples.size(), 38u * kHop);
  // 40 + 4 + 42 > 81.
  auto over = session.stream_tokens({0, 0, 0, 0}, 0, counting());
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().first(), 86u);
  // frames_after_eos passes through: the end of speech at frame 2, then 3.
  auto fae = session.stream_tokens({2, testing::kNormal, 0}, 3, counting());
  ASSERT_TRUE(fae.ok());
  EXPECT_EQ(drain(*fae).samples.size(), 5u * kHop);
}

TEST(Session, TextRoadNeedsATokenizerAndFitsTheBudget) {
  auto model = std::make_shared<FakeModel>();
  SessionOf bare(record_of(model));
  auto s = bare.stream("Hello.");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), Error::Kind::kUnsupported);
  EXPECT_EQ(s.error().to_string(),
            "this model was loaded without a tokenizer; pass one to SynthBuilder::tokenizer, or "
            "use the lower-level TTSModel API with pre-tokenized input");
  auto t = bare.tokenize("Hello.");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().kind(), Error::Kind::kTensorLibrary);
  EXPECT_EQ(t.error().to_string(), "No tokenizer available for LUTConditioner");
  EXPECT_FALSE(bare.say("Hello.").ok());
  EXPECT_FALSE(bare.busy());

  auto with_tok = std::make_shared<FakeModel>();
  with_tok->tokenizer_ = std::make_shared<vask::testing::CharTokenizer>();
  SessionRecord r = record_of(with_tok);
  r.temperature = std::numeric_limits<float>::infinity();
  SessionOf hot(std::move(r));
  auto bad_rng = hot.stream("Hello.");
  ASSERT_FALSE(bad_rng.ok());
  EXPECT_EQ(bad_rng.error().kind(), Error::Kind::kTensorLibrary);

  SessionOf session(record_of(with_tok));
  auto ids = session.tokenize("ab 12");
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::vector<TokenId>{'a', 'b', ' ', '1', '2'}));  // not normalised
  auto nothing = session.stream("   ");
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().to_string(), "nothing to synthesize: the text is empty");

  // No chunk size fits behind the voice prompt: the planned chunks go on and
  // the budget check names the largest one's need.
  SessionRecord full = record_of(with_tok);
  full.seq_budget = full.start;
  SessionOf no_room(std::move(full));
  auto refused = no_room.stream("Hi.");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), Error::Kind::kKvBudgetExceeded);
  EXPECT_GT(refused.error().first(), 10u);
}

TEST(Session, LargestChunkBehindTheVoicePrompt) {
  struct Case {
    uint64_t avail;
    std::optional<uint64_t> n;
  };
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const Case cases[] = {{800, 150}, {50, 4}, {30, std::nullopt}, {0, std::nullopt},
                        {31, 1},    {806, 151}, {805, 150}};
  for (const Case& c : cases) EXPECT_EQ(largest_fitting_chunk(c.avail, 12.5), c.n) << c.avail;
  EXPECT_GE(*largest_fitting_chunk(1059, 12.5), 200u);
  EXPECT_LT(*largest_fitting_chunk(1058, 12.5), 200u);
  // Huge budgets are searched without wrapping.
  const std::optional<uint64_t> big = largest_fitting_chunk(max, 12.5);
  ASSERT_TRUE(big.has_value());
  EXPECT_GT(*big, max / 8);
}

TEST(Session, AStreamOutlivesItsSession) {
  std::optional<SpeechStream> s;
  std::weak_ptr<FakeModel> weak;
  {
    auto model = std::make_shared<FakeModel>();
    weak = model;
    SessionOf session(record_of(model));
    auto started = session.stream_chunks({chunk(0, 0, 30)}, counting());
    ASSERT_TRUE(started.ok());
    s.emplace(std::move(started).value());
  }
  EXPECT_EQ(drain(*s).samples.size(), 30u * kHop);
  EXPECT_EQ(s->sample_rate(), 8000u);
  s.reset();
  EXPECT_TRUE(weak.expired());  // the workers gave their model handles back
}

}  // namespace
}  // namespace vask::synth
