/*
 * Drives PhraseEngine against a scripted engine and virtual time, so that piece cutting, joining,
 * caching, cancelling, streaming and loading can be checked sample by sample and call by call. The
 * fake answers each piece with a ramp whose length follows the piece's text, and the tests rebuild
 * the expected audio from the same ramps, silences and levelling. Engines built by the fixture
 * share its fake and its log, so call and creation counts run on across the engines of one test.
 * Several tests build a fresh fake per case instead, where counts must start from zero.
 */
#include "speech/core/phrase_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/memory_log_sink.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/virtual_time.h"
#include "speech/core/sample_processing.h"
#include "speech/core/testing/fake_engine.h"
#include "speech/ssml/ssml_parser.h"
#include "speech/text/text_units.h"

namespace quorrel {
namespace {
namespace fs = std::filesystem;
using testing::FakeEngine;

// The tests compare whole log messages, so these wordings come back in their expectations, with
// the placeholder replaced by the model path or the engine's error.
const EngineLoadTexts kTexts{"Missing model", "Loaded from %{public}@", "create failed: %{public}@"};

// Three pieces of 280 characters or less each.
std::string threePieces() {
  // Two neighbouring sentences make 200 + 1 + 1 + 200 + 1 = 403 characters, over the limit of 280,
  // so no two can share a piece.
  const std::string a(200, 'a'), b(200, 'b'), c(200, 'c');
  return a + ". " + b + ". " + c + ".";
}

class PhraseEngineTest : public ::testing::Test {
 protected:
  PhraseEngine make(std::optional<std::string> model = "/models/kelvane-31m-en",
                    std::optional<fs::path> folder = std::nullopt,
                    PhraseCacheLimits limits = {}) {
    // Returned as a temporary, built directly in the caller's variable: the engine holds a mutex
    // and can be neither copied nor moved. The lambdas capture `model` and `folder` by value
    // because they outlive this call's parameters.
    return PhraseEngine(
        fake_.api(), [model] { return model; },
        PhraseCache([folder] { return folder; }, time_, limits),
        platform::Logger("test", "Engine", log_, time_), kTexts);
  }

  // Cuts with the splitter and limit the hosts use, so that scripted replies and expected calls
  // can be keyed by the exact text of a piece.
  std::vector<std::string> pieces(const std::string& text) {
    return SSMLParser::splitIntoChunks(text, kMaxPieceCharacters);
  }

  platform::VirtualTime time_;
  std::shared_ptr<platform::MemoryLogSink> log_ = std::make_shared<platform::MemoryLogSink>();
  // The function table refers back to this fake, so it must outlive the engines made from it. They
  // are locals of the test bodies and are gone before the fixture's members.
  FakeEngine fake_;
};

TEST_F(PhraseEngineTest, JoinsPiecesWithSilenceAndSkipsFailedOnes) {
  const std::string text = threePieces();
  const auto p = pieces(text);
  ASSERT_EQ(p.size(), 3u);
  struct Case {
    const char* name;
    int failing;  // piece index that fails, -1 for none
    std::vector<size_t> layout;  // lengths: piece, silence, ...
  };
  // The fake's default reply is 100 samples for each byte of the piece, and these texts are plain
  // ASCII.
  const size_t n0 = p[0].size() * 100, n1 = p[1].size() * 100, n2 = p[2].size() * 100;
  // Silence follows a piece that produced audio unless that piece is the last of the text. A
  // failed middle piece therefore adds neither audio nor silence, while a failed last piece leaves
  // the silence after the second one at the end.
  const Case cases[] = {
      {"all good", -1, {n0, kPhraseSilenceSamples, n1, kPhraseSilenceSamples, n2}},
      {"middle fails", 1, {n0, kPhraseSilenceSamples, n2}},
      {"last fails", 2, {n0, kPhraseSilenceSamples, n1, kPhraseSilenceSamples}},
  };
  for (const Case& c : cases) {
    FakeEngine fake;
    if (c.failing >= 0) {
      // The failing reply also carries a sample of 0.9. It must stay out of the joined audio, and
      // its buffer must still be given back, which the outstanding count below checks.
      fake.reply(p[c.failing], {KELVANE_AUSP_FAILED, {0.9f}, "say_with failed: boom"});
    }
    auto log = std::make_shared<platform::MemoryLogSink>();
    PhraseEngine engine(fake.api(), [] { return std::optional<std::string>("/m"); },
                        PhraseCache(nullptr, time_), platform::Logger("t", "E", log, time_), kTexts);
    const auto got = engine.phrase("Tovin", text);

    std::vector<float> expected;
    // Even entries of the layout are pieces and odd ones silences. `piece` steps over the failing
    // index: with the middle piece failing, entry 2 takes piece 2, not piece 1.
    for (size_t i = 0, piece = 0; i < c.layout.size(); ++i) {
      if (i % 2 == 1) {
        expected.resize(expected.size() + c.layout[i], 0.0f);
        continue;
      }
      if (static_cast<int>(piece) == c.failing) ++piece;
      const auto reply = FakeEngine::defaultReply(p[piece++]).samples;
      expected.insert(expected.end(), reply.begin(), reply.end());
    }
    // Levelling is applied once to the joined audio, silences included, not piece by piece;
    // separate gains would give other samples.
    EXPECT_EQ(*got.samples, normalizeLoudness(expected)) << c.name;
    EXPECT_EQ(fake.outstanding(), 0) << c.name;
    // Three calls even when one fails: a failure does not keep the later pieces from the engine.
    EXPECT_EQ(fake.calls().size(), 3u);
    EXPECT_EQ(log->messages(platform::LogLevel::Error),
              c.failing < 0 ? std::vector<std::string>{}
                            : std::vector<std::string>{"kelvane_ausp_synth rc=-2 err=say_with failed: boom"})
        << c.name;
    // A result that lacks a piece is returned but not kept.
    EXPECT_EQ(engine.phrase("Tovin", text).source,
              c.failing < 0 ? PhraseEngine::Source::memory : PhraseEngine::Source::engine)
        << c.name;
  }
}

TEST_F(PhraseEngineTest, MemoryThenDiskThenEngine) {
  platform::testing::TempDir temp;
  const fs::path& dir = temp.path();
  {
    PhraseEngine engine = make("/m", dir);
    const auto first = engine.phrase("Arvelle", "Hello there.");
    EXPECT_EQ(first.source, PhraseEngine::Source::engine);
    const auto second = engine.phrase("Arvelle", "Hello there.");
    EXPECT_EQ(second.source, PhraseEngine::Source::memory);
    EXPECT_EQ(second.samples, first.samples);
    EXPECT_TRUE(fs::exists(dir / (diskKeyHex("Arvelle|Hello there.") + ".f32")));
  }
  PhraseEngine restarted = make("/m", dir);  // a new process, the same folder
  const auto fromDisk = restarted.phrase("Arvelle", "Hello there.");
  EXPECT_EQ(fromDisk.source, PhraseEngine::Source::disk);
  // The disk hit also filled the memory cache, so the same request is now answered without reading
  // the file.
  EXPECT_EQ(restarted.phrase("Arvelle", "Hello there.").source, PhraseEngine::Source::memory);
  EXPECT_EQ(restarted.phrase("Tovin", "Hello there.").source, PhraseEngine::Source::engine);
  // One call for each voice, over both engines: the restarted one never synthesised the first
  // phrase again.
  EXPECT_EQ(fake_.calls().size(), 2u);
}

// One character, however many marks it carries, costs the engine no more
// than its bound: what the engine is given is bounded, on every path of the
// hosts (phrases and streams). Ordinary text reaches it as it is.
TEST_F(PhraseEngineTest, HandsTheEngineNoCharacterBeyondItsBound) {
  std::string marks;  // 20,000 combining acute accents
  for (int i = 0; i < 20000; ++i) marks += "\xCC\x81";
  // Each mark takes two bytes, so 22 bytes are 11 marks, the number that the expected pieces keep
  // on a letter.
  const std::string eleven = marks.substr(0, 22);
  std::string zalgo, zalgoBounded;  // words of letters under 50 marks each, 400 letters
  for (int i = 0; i < 400; ++i) {
    const std::string space = i % 8 == 7 ? " " : "";
    // 100 bytes are 50 marks. A space after every eighth letter gives 50 words, so the splitter
    // has places to cut.
    zalgo += "x" + marks.substr(0, 100) + space;
    zalgoBounded += "x" + eleven + space;
  }
  const std::string ordinary =
      "Ti\xE1\xBA\xBFng Vie\xCC\xA3\xCC\x82t \xD7\xA9\xD7\x81\xD6\xBC\xD6\xB8\xD6\x91\xD7\x9C "
      "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7 \xF0\x9F\x91\xA9\xF0\x9F\x8F\xBB\xE2\x80\x8D\xE2\x9D\xA4\xEF\xB8\x8F"
      "\xE2\x80\x8D\xF0\x9F\x92\x8B\xE2\x80\x8D\xF0\x9F\x91\xA8\xF0\x9F\x8F\xBC \xF0\x9F\x8F\xB4\xF3\xA0\x81\xA7"
      "\xF3\xA0\x81\xA2\xF3\xA0\x81\xB3\xF3\xA0\x81\xA3\xF3\xA0\x81\xB4\xF3\xA0\x81\xBF #\xEF\xB8\x8F\xE2\x83\xA3";
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> pieces;  // as the engine gets them
  };
  // Words of a character of twenty prepended marks and a digit, which is
  // dropped: what is kept of each would join the space after it.
  std::string prepended;
  for (int i = 0; i < 400; ++i) {
    for (int k = 0; k < 20; ++k) prepended += "\xD8\x80";  // U+0600
    prepended += "1 ";
  }
  std::vector<std::string> prependedPieces = pieces(prepended);
  // Each word counts as one character plus a space, so 400 words make about 800 characters, which
  // need three pieces of 280. Counting the marks one by one would give far more pieces.
  ASSERT_EQ(prependedPieces.size(), 3u);
  // The bound is applied to each piece after the cut. Applied to the whole text first, it would
  // let shortened characters join the spaces after them and so move the cuts.
  for (std::string& piece : prependedPieces) piece = text::bounded_clusters(piece);
  const Case cases[] = {
      {"a letter under 20,000 marks", "a" + marks + "b", {"a" + eleven + "b"}},
      {"characters whose rest would join the next", prepended, prependedPieces},
      {"a line of letters under 50 marks each", zalgo, pieces(zalgoBounded)},
      {"ordinary text", ordinary, {ordinary}},
  };
  for (const Case& c : cases) {
    for (const bool stream : {false, true}) {
      FakeEngine fake;
      PhraseEngine engine(fake.api(), [] { return std::optional<std::string>("/m"); },
                          PhraseCache(nullptr, time_), platform::Logger("t", "E", log_, time_), kTexts);
      if (stream) {
        // The small stretch makes results of several pieces go out in parts, and the sink accepts
        // each part so that the synthesis runs to the last piece.
        engine.stream("Arvelle", c.text, {}, 1000, [](PhraseEngine::Phrase, bool) { return true; });
      } else {
        EXPECT_EQ(engine.phrase("Arvelle", c.text).source, PhraseEngine::Source::engine) << c.what;
      }
      std::vector<std::string> given;
      std::string sizes;  // bytes of each piece, for the message
      for (const FakeEngine::Call& call : fake.calls()) {
        given.push_back(call.text);
        sizes += std::to_string(call.text.size()) + " ";
      }
      // Compared inside EXPECT_TRUE so that a failure prints the sizes and not the texts, which
      // can be tens of thousands of bytes long.
      EXPECT_TRUE(given == c.pieces) << c.what << (stream ? ", streamed" : "") << ": pieces of " << sizes;
    }
  }
}

TEST_F(PhraseEngineTest, LongResultsStayInMemoryOnly) {
  platform::testing::TempDir temp;
  const fs::path& dir = temp.path();
  // One sample more than 50 seconds at 24000 Hz. The second request must hit memory while the
  // folder stays empty.
  fake_.reply("Long.", {KELVANE_AUSP_OK, std::vector<float>(1'200'001, 0.1f), ""});
  PhraseEngine engine = make("/m", dir);
  EXPECT_EQ(engine.phrase("Arvelle", "Long.").samples->size(), 1'200'001u);
  EXPECT_EQ(engine.phrase("Arvelle", "Long.").source, PhraseEngine::Source::memory);
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(PhraseEngineTest, CancellationDropsOrKeepsAsked) {
  const std::string text = threePieces();
  const auto p = pieces(text);
  struct Case {
    const char* name;
    std::string cancelDuring;  // the piece during which cancellation comes
    size_t calls;
    bool empty;
  };
  // A cancel during the first piece is seen before the second, so one call is made and no samples
  // come back. During the last piece only the check before caching is left to see it, so the
  // samples are returned but not stored.
  const Case cases[] = {
      {"after the first piece", p[0], 1, true},
      {"during the last piece", p[2], 3, false},
  };
  for (const Case& c : cases) {
    FakeEngine fake;
    bool cancelled = false;
    fake.onSynth([&](const std::string& piece) { cancelled |= piece == c.cancelDuring; });
    PhraseEngine engine(fake.api(), [] { return std::optional<std::string>("/m"); },
                        PhraseCache(nullptr, time_), platform::Logger("t", "E", log_, time_),
                        kTexts);
    const auto got = engine.phrase("Tovin", text, [&] { return cancelled; });
    EXPECT_EQ(got.samples->empty(), c.empty) << c.name;
    EXPECT_EQ(fake.calls().size(), c.calls) << c.name;
    EXPECT_TRUE(engine.TEST_memoryKeys().empty()) << c.name;
  }
}

// stream() hands a result that grows past the stretch over before its last
// piece, each stretch levelled on its own and the lock let go meanwhile;
// such a result is never cached. A result within the stretch is phrase()'s.
TEST_F(PhraseEngineTest, StreamsLongResultsInStretches) {
  platform::testing::TempDir temp;
  const std::string text = threePieces();
  const auto p = pieces(text);
  const Samples r0 = FakeEngine::defaultReply(p[0]).samples, r1 = FakeEngine::defaultReply(p[1]).samples,
                r2 = FakeEngine::defaultReply(p[2]).samples;
  Samples first = r0;
  first.resize(first.size() + kPhraseSilenceSamples, 0.0f);
  first.insert(first.end(), r1.begin(), r1.end());
  first.resize(first.size() + kPhraseSilenceSamples, 0.0f);

  struct Got {
    Samples samples;
    bool last;
    bool lockFree;
  };
  PhraseEngine engine = make("/m", temp.path());
  std::vector<Got> got;
  const auto sink = [&](PhraseEngine::Phrase stretch, bool last) {
    // Asked inside the sink, because a sink that plays its stretch would hold up other requests if
    // the lock were still held.
    const bool free = engine.TEST_lockIsFree();
    got.push_back({*stretch.samples, last, free});
    return true;
  };
  // Cut once the joined pieces pass r0 + silence: after the second piece.
  const size_t stretch = r0.size() + kPhraseSilenceSamples;
  EXPECT_EQ(engine.stream("Tovin", text, {}, stretch, sink), PhraseEngine::Source::engine);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].samples, normalizeLoudness(first));
  EXPECT_FALSE(got[0].last);
  EXPECT_EQ(got[1].samples, normalizeLoudness(r2));
  EXPECT_TRUE(got[1].last);
  EXPECT_TRUE(got[0].lockFree && got[1].lockFree);
  EXPECT_TRUE(fs::is_empty(temp.path()));
  EXPECT_TRUE(engine.TEST_memoryKeys().empty());

  // Within the stretch: one piece of audio, as phrase() has it, and cached.
  got.clear();
  // Three pieces with two silences stay below three times a piece with its silence, so nothing is
  // handed over early.
  EXPECT_EQ(engine.stream("Tovin", text, {}, stretch * 3, sink), PhraseEngine::Source::engine);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].last);
  EXPECT_EQ(got[0].samples, *engine.phrase("Tovin", text).samples);
  EXPECT_EQ(engine.phrase("Tovin", text).source, PhraseEngine::Source::memory);
  // Three calls for the cut result, which was not cached, and three for this one. Both phrase()
  // requests were served from memory.
  EXPECT_EQ(fake_.calls().size(), 6u);

  // A sink that answers false stops the synthesis; a cancel ends it with
  // nothing.
  got.clear();
  // A voice not used before, so the caches cannot answer. The sink refuses the first stretch,
  // which takes two pieces, and the third is never synthesised: 6 + 2 = 8 calls.
  EXPECT_EQ(engine.stream("Halvin", text, {}, stretch, [&](PhraseEngine::Phrase s, bool last) {
    got.push_back({*s.samples, last, true});
    return false;
  }), PhraseEngine::Source::engine);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(fake_.calls().size(), 8u);
  got.clear();
  bool cancelled = false;
  fake_.onSynth([&](const std::string& piece) { cancelled |= piece == p[0]; });
  // The cancel comes during the first piece and is seen before the second, which adds one call.
  // The sink still gets its closing call, empty and marked last, so a host can finish the request.
  EXPECT_EQ(engine.stream("Quessa", text, [&] { return cancelled; }, stretch, sink),
            PhraseEngine::Source::none);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].samples.empty());
  EXPECT_TRUE(got[0].last);
  EXPECT_EQ(fake_.calls().size(), 9u);
}

TEST_F(PhraseEngineTest, LoadsOnceAndRemembersAFailure) {
  {
    PhraseEngine engine = make("/models/m");
    EXPECT_TRUE(engine.warmUp());
    EXPECT_TRUE(engine.warmUp());
    EXPECT_EQ(fake_.creates(), 1);
    EXPECT_EQ(fake_.threads(), 4u);
    EXPECT_EQ(fake_.createdWith(), "/models/m");
    EXPECT_EQ(log_->messages(), std::vector<std::string>{"Loaded from /models/m"});
  }
  log_->clear();
  {
    fake_.failCreate("synth build failed: bad weights");
    PhraseEngine engine = make("/models/m");
    EXPECT_FALSE(engine.warmUp());
    EXPECT_TRUE(engine.phrase("Arvelle", "Hi.").samples->empty());
    // One creation from the block above and one failed one here: phrase() after the failed
    // warmUp() does not try again, and the error is logged once.
    EXPECT_EQ(fake_.creates(), 2);
    EXPECT_EQ(log_->messages(platform::LogLevel::Error),
              std::vector<std::string>{"create failed: synth build failed: bad weights"});
  }
  log_->clear();
  {
    PhraseEngine engine = make(std::nullopt);
    EXPECT_TRUE(engine.phrase("Arvelle", "Hi.").samples->empty());
    EXPECT_TRUE(engine.phrase("Arvelle", "Hi.").samples->empty());
    EXPECT_EQ(log_->messages(platform::LogLevel::Error), std::vector<std::string>{"Missing model"});
    // Still 2, because without a model directory the engine's create function is not reached. Two
    // requests log the missing model once.
    EXPECT_EQ(fake_.creates(), 2);
  }
}

}  // namespace
}  // namespace quorrel
