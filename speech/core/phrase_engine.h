// One engine handle and its phrase caches behind one lock: what a host does
// to turn a voice and a text into levelled samples.
//
//   PhraseEngine engine(kelvaneEngineApi(), findModel, std::move(cache), log, texts);
//   PhraseEngine::Phrase p = engine.phrase("Tovin", "Hello there.");
//   play(resampleRate(*p.samples, rate));
//
// The engine is loaded on first need, once: a failed load (or a missing
// model) is remembered and never retried. A phrase is looked up in memory,
// then on disk; otherwise its text is cut into pieces of at most 280
// characters, each with every character cut to what the hosts speak of it
// (text::bounded_clusters) and synthesised through the engine, joined with 70 ms of
// silence after every piece that produced audio except the last, levelled,
// and stored in both caches. A piece that fails is logged and skipped; a
// result missing such a piece is returned but not cached, so a passing
// failure is not kept for good.
//
// Thread-safe. One lock, the engine lock, guards the engine handle and the
// caches: the load, the lookups and the synthesis hold it, so requests take
// turns; writing a result's file to disk (and pruning the folder) does not.
//
// stream() hands a long result over in stretches instead, so that memory
// does not grow with the text:
//
//   engine.stream("Tovin", wholeBook, superseded, 1200000,
//                 [&](PhraseEngine::Phrase stretch, bool last) { return play(*stretch.samples); });
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/log.h"
#include "speech/core/engine_api.h"
#include "speech/core/phrase_cache.h"

namespace quorrel {

// The host's own log texts for the engine's load. Each format takes one
// text argument: the model path, or the engine's message.
struct EngineLoadTexts {
  std::string missingModel;  // logged as it stands, at error level
  std::string loadedFormat;
  std::string createFailedFormat;
};

class PhraseEngine {
 public:
  enum class Source { none, memory, disk, engine };
  struct Phrase {
    SharedSamples samples;  // levelled, at rate 1.0; never null
    Source source = Source::none;
    bool cached() const { return source == Source::memory || source == Source::disk; }
  };

  PhraseEngine(EngineApi api, std::function<std::optional<std::string>()> modelDirectory,
               PhraseCache cache, platform::Logger log, EngineLoadTexts texts);

  // The phrase for `voice` (an engine voice name) and `text` (trimmed, not
  // empty). `shouldCancel` is asked before each piece and once more before
  // a synthesised result is cached: a request cancelled before a piece gets
  // no samples, one cancelled at the end gets its samples uncached.
  Phrase phrase(const std::string& voice, const std::string& text,
                const std::function<bool()>& shouldCancel = {});

  // Called with each stretch of levelled samples at rate 1.0 and where it
  // came from, in order, without the lock held; `last` marks the final
  // call. Answers whether to go on.
  using StretchSink = std::function<bool(Phrase stretch, bool last)>;

  // The phrase as phrase() makes it, handed to `deliver`: at once when
  // cached, else when synthesised. When the joined pieces grow past
  // `stretchSamples` before the last piece, they are levelled and handed
  // over as they stand, and the synthesis goes on with the next stretch
  // (each levelled on its own); such a result is never cached. `deliver`
  // is called at least once, last with `last` set (with no samples when
  // there is nothing to say or the request was cancelled), unless it
  // answers false. The result's source.
  Source stream(const std::string& voice, const std::string& text,
                const std::function<bool()>& shouldCancel, size_t stretchSamples,
                const StretchSink& deliver);

  // Loads the engine if that was not tried yet; whether it is loaded.
  bool warmUp();

  // The disk cache's folder, settled at the first call; nothing when there
  // is none.
  std::optional<std::filesystem::path> diskCacheDir();

  // For tests: whether the engine lock is free now, and the keys of the
  // memory cache, least recently used first.
  bool TEST_lockIsFree();
  std::vector<std::string> TEST_memoryKeys();

 private:
  // The engine handle, loading it on the first call; null when it cannot
  // be loaded.
  KelvaneEngine* ensureEngineLocked();
  // Synthesises `piece` and appends its samples to `out`; whether it
  // succeeded. The caller holds the engine lock.
  bool appendPieceLocked(KelvaneEngine* engine, const std::string& voice, const std::string& piece,
                         Samples& out);

  const EngineApi api_;
  const std::function<std::optional<std::string>()> modelDirectory_;
  const platform::Logger log_;
  const EngineLoadTexts texts_;

  // The engine lock, and what it guards.
  std::mutex lock_;
  KelvaneEngine* enginePtr_ = nullptr;
  std::optional<std::string> initError_;
  PhraseCache cache_;
};

// The most characters the hosts hand the engine in one call.
inline constexpr int64_t kMaxPieceCharacters = 280;
// The silence between pieces: 70 ms at 24000 Hz.
inline constexpr size_t kPhraseSilenceSamples = 1680;

}  // namespace quorrel
