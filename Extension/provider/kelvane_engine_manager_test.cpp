/*
 * Checks what the engine host does around the engine, with a fake engine, a temporary caches
 * folder and a memory log in place of the real ones. The tests send texts through synthesize and
 * count the engine's calls, since a call that did or did not happen tells whether a cache served
 * the request. A second manager over the same caches folder and the same fake plays a restarted
 * process: its memory cache is empty while the files on disk remain.
 */
#include "Extension/provider/kelvane_engine_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/testing/memory_log_sink.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/virtual_time.h"
#include "speech/core/phrase_cache.h"
#include "speech/core/sample_processing.h"
#include "speech/core/testing/fake_engine.h"
#include "speech/ssml/ssml_parser.h"

namespace quorrel {
namespace {
namespace fs = std::filesystem;
using platform::LogLevel;
using platform::testing::TempDir;
using testing::FakeEngine;

// Three pieces of at most 280 characters each.
const std::string kThreePieces =
    std::string(200, 'a') + ". " + std::string(200, 'b') + ". " + std::string(200, 'c') + ".";

// Records, for every line, whether another thread could take the manager's
// lock while it was written.
class LockProbeSink final : public platform::LogSink {
 public:
  void write(const platform::LogRecord& record) override {
    lines.push_back(record.message);
    // Asked from a second thread, so that the answer does not depend on what the writing thread
    // itself may hold. The join keeps the answers in the order of the lines and the vector free of
    // a data race.
    std::thread other([&] {
      const bool free = manager->TEST_lockIsFree();
      lockFree.push_back(free);
    });
    other.join();
  }
  // Set after the manager is built, because the manager needs the sink first. A line logged before
  // that would go through a null pointer.
  KelvaneEngineManager* manager = nullptr;
  std::vector<std::string> lines;
  std::vector<bool> lockFree;
};

class EngineManagerTest : public ::testing::Test {
 protected:
  KelvaneEngineManager make(std::optional<std::string> model = "/plugin/Resources/kelvane-31m-en") {
    // The model is captured by copy: the lambda is asked at the first load, long after this
    // function's parameter is gone.
    return KelvaneEngineManager(fake_.api(), [model] { return model; }, caches_.path(), log_, time_);
  }

  platform::VirtualTime time_;
  std::shared_ptr<platform::MemoryLogSink> log_ = std::make_shared<platform::MemoryLogSink>();
  FakeEngine fake_;
  TempDir caches_;
};

TEST_F(EngineManagerTest, BlankTextNeedsNoEngine) {
  KelvaneEngineManager manager = make();
  EXPECT_TRUE(manager.synthesize("Arvelle", " \n\t \n", 1.0f, {}).empty());
  EXPECT_EQ(fake_.creates(), 0);
  EXPECT_TRUE(log_->messages().empty());
}

// The second text differs from the first only in its outer white space and its rate, and still
// costs no engine call: the text is trimmed before it is looked up, and the rate is no part of the
// key.
TEST_F(EngineManagerTest, RatesShareOneCachedPhrase) {
  KelvaneEngineManager manager = make();
  const std::vector<float> normal = manager.synthesize("Tovin", "  Hello there.\n", 1.0f, {});
  const std::vector<float> faster = manager.synthesize("Tovin", "Hello there.", 1.5f, {});
  EXPECT_EQ(fake_.calls().size(), 1u);
  EXPECT_EQ(normal, normalizeLoudness(FakeEngine::defaultReply("Hello there.").samples));
  // The rate change starts from the levelled samples at normal speed, which is what the cache
  // holds; levelling again after it would give other numbers.
  EXPECT_EQ(faster, resampleRate(normal, 1.5f));
  EXPECT_EQ(fake_.threads(), 4u);
  EXPECT_EQ(fake_.createdWith(), "/plugin/Resources/kelvane-31m-en");
  EXPECT_EQ(log_->messages(LogLevel::Default),
            std::vector<std::string>{
                "Loaded Kelvane-31m-en q8_0 cleanly from /plugin/Resources/kelvane-31m-en"});
  EXPECT_EQ(log_->records().at(0).subsystem, "com.tanwhisk.quorrel.provider");
  EXPECT_EQ(log_->records().at(0).category, "Engine");
}

TEST_F(EngineManagerTest, DiskHitInANewProcessIsLoggedAfterTheLock) {
  const fs::path folder = caches_.path() / "com.tanwhisk.quorrel.provider" / "phrases";
  std::vector<float> first;
  {
    KelvaneEngineManager manager = make();
    EXPECT_EQ(manager.diskCacheDir(), folder);
    first = manager.synthesize("Quessa", "Good morning.", 1.0f, {});
    // The file name comes from voice and text alone, so one file serves every rate.
    EXPECT_TRUE(fs::exists(folder / (diskKeyHex("Quessa|Good morning.") + ".f32")));
  }
  auto probe = std::make_shared<LockProbeSink>();
  KelvaneEngineManager restarted(fake_.api(), [] { return std::optional<std::string>("/m"); },
                                 caches_.path(), probe, time_);
  probe->manager = &restarted;
  EXPECT_EQ(restarted.synthesize("Quessa", "Good morning.", 1.0f, {}), first);
  EXPECT_EQ(fake_.calls().size(), 1u);
  // "Good morning." has 4 + 1 + 8 = 13 characters. This being the only line also shows that a disk
  // hit does not load the engine, which would log its own line.
  EXPECT_EQ(probe->lines, std::vector<std::string>{"disk_cache_hit voice=Quessa chars=13 samples=" +
                                                   std::to_string(first.size())});
  EXPECT_EQ(probe->lockFree, std::vector<bool>{true});
  // Now in memory: no second line.
  restarted.synthesize("Quessa", "Good morning.", 1.0f, {});
  EXPECT_EQ(probe->lines.size(), 1u);
}

// Two different texts per case, so that no cache can hide a second attempt. The counts tell the
// failures apart: without a model the engine is not even asked (0), and a refused model is asked
// for once, not twice.
TEST_F(EngineManagerTest, LoadFailuresAreLoggedOnceAndNotRetried) {
  struct Case {
    const char* name;
    std::optional<std::string> model;
    std::optional<std::string> createError;
    std::string line;
    int creates;
  };
  const Case cases[] = {
      {"no model in the plug-in", std::nullopt, std::nullopt,
       "Missing bundled kelvane-31m-en resources in appex", 0},
      {"engine refuses the model", "/m", "read_config failed: nope",
       "kelvane_ausp_create failed: read_config failed: nope", 1},
  };
  for (const Case& c : cases) {
    FakeEngine fake;
    if (c.createError) fake.failCreate(*c.createError);
    auto log = std::make_shared<platform::MemoryLogSink>();
    KelvaneEngineManager manager(fake.api(), [&] { return c.model; }, std::nullopt, log, time_);
    EXPECT_TRUE(manager.synthesize("Arvelle", "One.", 1.0f, {}).empty()) << c.name;
    EXPECT_TRUE(manager.synthesize("Arvelle", "Two.", 1.0f, {}).empty()) << c.name;
    EXPECT_EQ(log->messages(LogLevel::Error), std::vector<std::string>{c.line}) << c.name;
    EXPECT_EQ(log->messages().size(), 1u) << c.name;
    EXPECT_EQ(fake.creates(), c.creates) << c.name;
  }
}

// The predicate is asked before a piece, not after it. Cancelled during the first piece, the
// request stops before the second: one call, no samples. Cancelled during the last, nobody asks
// again: three calls and samples, but nothing is cached.
TEST_F(EngineManagerTest, CancelledRequestsAreNeverCached) {
  const std::vector<std::string> pieces = SSMLParser::splitIntoChunks(kThreePieces, 280);
  // Stops the test here if the split changes, since the cases index pieces[2]. Two sentences of
  // 200 letters exceed 280 together, so each stands alone.
  ASSERT_EQ(pieces.size(), 3u);
  struct Case {
    const char* name;
    std::string cancelDuring;
    bool empty;
    size_t calls;
  };
  const Case cases[] = {
      {"after the first piece", pieces[0], true, 1},
      {"during the last piece", pieces[2], false, 3},
  };
  for (const Case& c : cases) {
    FakeEngine fake;
    TempDir caches;
    KelvaneEngineManager manager(fake.api(), [] { return std::optional<std::string>("/m"); },
                                 caches.path(), log_, time_);
    bool cancelled = false;
    fake.onSynth([&](const std::string& piece) { cancelled |= piece == c.cancelDuring; });
    const std::vector<float> got =
        manager.synthesize("Dorrick", kThreePieces, 1.0f, [&] { return cancelled; });
    EXPECT_EQ(got.empty(), c.empty) << c.name;
    EXPECT_EQ(fake.calls().size(), c.calls) << c.name;
    EXPECT_EQ(fake.outstanding(), 0) << c.name;
    // fs::is_empty throws for a path that does not exist, so this also needs the folder to have
    // been made although nothing was stored.
    EXPECT_TRUE(fs::is_empty(caches.path() / kProviderCacheFolder)) << c.name;

    // Neither cache has it: the next request synthesises again.
    cancelled = false;
    fake.onSynth(nullptr);
    manager.synthesize("Dorrick", kThreePieces, 1.0f, [] { return false; });
    // The repeat pays for all three pieces again: 1 + 3 = 4 calls in the first case, 3 + 3 = 6 in
    // the second. A piece kept from the cancelled run would lower the sum.
    EXPECT_EQ(fake.calls().size(), c.calls + 3) << c.name;
  }
}

// The sink hears whether the engine made the samples: a caller that times
// requests to learn the engine's speed leaves out those the caches serve.
TEST_F(EngineManagerTest, TellsTheSinkWhetherTheEngineMadeTheSamples) {
  // Gives one entry per sink call, so comparing with a one-element vector also checks that the
  // sink was called exactly once.
  const auto made = [](KelvaneEngineManager& manager, const std::string& text) {
    std::vector<bool> seen;
    manager.synthesize("Linnow", text, 1.25f, {}, [&](std::vector<float>, bool, bool synthesised) {
      seen.push_back(synthesised);
      return true;
    });
    return seen;
  };
  {
    KelvaneEngineManager manager = make();
    EXPECT_EQ(made(manager, "Seen once."), std::vector<bool>{true});
    EXPECT_EQ(made(manager, "Seen once."), std::vector<bool>{false});  // memory
    EXPECT_EQ(made(manager, " \n "), std::vector<bool>{false});       // nothing to say
  }
  KelvaneEngineManager restarted = make();
  EXPECT_EQ(made(restarted, "Seen once."), std::vector<bool>{false});  // disk
  EXPECT_EQ(fake_.calls().size(), 1u);
}

// Memory stays bounded whatever the text: a result past what the disk takes
// (50 s) is kept in neither cache, and a text whose audio grows past it is
// handed over in stretches of about that length as they are ready.
TEST_F(EngineManagerTest, LongTextsComeInStretchesAndAreNotKept) {
  KelvaneEngineManager manager = make();
  // 50 s at 24000 Hz are 1'200'000 samples; this reply is one sample over.
  fake_.reply("Long.", {KELVANE_AUSP_OK, std::vector<float>(1'200'001, 0.1f), ""});
  EXPECT_EQ(manager.synthesize("Arvelle", "Long.", 1.0f, {}).size(), 1'200'001u);
  EXPECT_EQ(manager.synthesize("Arvelle", "Long.", 1.0f, {}).size(), 1'200'001u);
  EXPECT_EQ(fake_.calls().size(), 2u);

  // 60 pieces of 20100 samples, each followed by 1680 of silence.
  std::string text;
  for (int i = 0; i < 60; ++i) text += std::string(200, 'a' + i % 26) + ". ";
  // 20100 + 1680 = 21780 samples for a piece with its silence.
  const size_t piece = 20100 + kPhraseSilenceSamples;
  std::vector<std::pair<size_t, bool>> stretches;
  std::vector<float> all;
  manager.synthesize("Tovin", text, 1.0f, {}, [&](std::vector<float> samples, bool last, bool synthesised) {
    EXPECT_TRUE(synthesised);
    stretches.emplace_back(samples.size(), last);
    all.insert(all.end(), samples.begin(), samples.end());
    return true;
  });
  // 1'200'000 / 21780 gives 55 whole pieces, still below the limit (1'197'900), so the 56th
  // crosses it: 56 * 21780 = 1'219'680 samples.
  const size_t firstStretch = (1'200'000 / piece + 1) * piece;  // the first past 50 s
  ASSERT_EQ(stretches.size(), 2u);
  EXPECT_EQ(stretches[0], std::make_pair(firstStretch, false));
  // The four remaining pieces without the silence after the very last: 4 * 21780 - 1680 = 85'440.
  EXPECT_EQ(stretches[1], std::make_pair(60 * piece - kPhraseSilenceSamples - firstStretch, true));
  // Two calls for the long phrase above and 60 for this text; the repeat below adds another 60.
  EXPECT_EQ(fake_.calls().size(), 62u);
  EXPECT_TRUE(fs::is_empty(caches_.path() / kProviderCacheFolder));
  manager.synthesize("Tovin", text, 1.0f, {});  // not kept in memory either
  EXPECT_EQ(fake_.calls().size(), 122u);
}

}  // namespace
}  // namespace quorrel
