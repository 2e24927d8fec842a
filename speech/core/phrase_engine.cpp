/*
 * Turns a voice and a text into levelled samples: from memory, else from disk, else from the
 * engine, which is loaded at the first need. phrase() is stream() with a stretch size that is
 * never exceeded. lock_ guards the engine and the caches and is held through synthesis, but is let
 * go whenever samples are handed over and while a file is written. A phrase from the engine is
 * cached only when it was made in one go and without a failed piece.
 */
#include "speech/core/phrase_engine.h"

#include <limits>
#include <utility>

#include "speech/core/sample_processing.h"
#include "speech/ssml/ssml_parser.h"
#include "speech/text/text_units.h"

namespace quorrel {

PhraseEngine::PhraseEngine(EngineApi api,
                           std::function<std::optional<std::string>()> modelDirectory,
                           PhraseCache cache, platform::Logger log, EngineLoadTexts texts)
    : api_(std::move(api)),
      modelDirectory_(std::move(modelDirectory)),
      log_(std::move(log)),
      texts_(std::move(texts)),
      cache_(std::move(cache)) {}

KelvaneEngine* PhraseEngine::ensureEngineLocked() {
  if (enginePtr_ != nullptr) return enginePtr_;
  // A failed load is final here: later calls return null without asking for the model folder or
  // the engine again. An empty error text counts too, since the optional is then set.
  if (initError_) return nullptr;

  const std::optional<std::string> dir = modelDirectory_();
  if (!dir) {
    initError_ = texts_.missingModel;
    log_.error("%{public}@", *initError_);
    return nullptr;
  }
  api_.setThreads(4);
  char err[kEngineErrorBufferSize] = {};
  KelvaneEngine* engine = api_.create(dir->c_str(), err, sizeof err);
  if (engine != nullptr) {
    enginePtr_ = engine;
    log_.notice(texts_.loadedFormat, *dir);
    return engine;
  }
  initError_ = engineErrorText(err, sizeof err);
  log_.error(texts_.createFailedFormat, *initError_);
  return nullptr;
}

bool PhraseEngine::warmUp() {
  std::lock_guard lock(lock_);
  return ensureEngineLocked() != nullptr;
}

std::optional<std::filesystem::path> PhraseEngine::diskCacheDir() {
  std::lock_guard lock(lock_);
  return cache_.diskCacheDirLocked();
}

bool PhraseEngine::TEST_lockIsFree() {
  std::unique_lock lock(lock_, std::try_to_lock);
  return lock.owns_lock();
}

std::vector<std::string> PhraseEngine::TEST_memoryKeys() {
  std::lock_guard lock(lock_);
  return cache_.cacheOrder();
}

// A piece that gives no samples and no error is a success; on an error `out` stays as it was.
bool PhraseEngine::appendPieceLocked(KelvaneEngine* engine, const std::string& voice,
                                     const std::string& piece, Samples& out) {
  char err[kEngineErrorBufferSize] = {};
  float* samples = nullptr;
  size_t count = 0;
  const int32_t rc = api_.synth(engine, voice.c_str(), piece.c_str(), &samples, &count, err, sizeof err);
  if (rc != KELVANE_AUSP_OK) {
    log_.error("kelvane_ausp_synth rc=%d err=%{public}@", rc, engineErrorText(err, sizeof err));
    if (samples != nullptr && count > 0) api_.freePcm(samples, count);
    return false;
  }
  if (samples == nullptr || count == 0) return true;
  out.insert(out.end(), samples, samples + count);
  api_.freePcm(samples, count);
  return true;
}

PhraseEngine::Phrase PhraseEngine::phrase(const std::string& voice, const std::string& text,
                                          const std::function<bool()>& shouldCancel) {
  Phrase result;
  // No size exceeds this maximum, so the sink is called just once, and before stream() returns,
  // which is why it may capture `result` by reference.
  result.source = stream(voice, text, shouldCancel, std::numeric_limits<size_t>::max(),
                         [&](Phrase whole, bool) {
                           result.samples = std::move(whole.samples);
                           return true;
                         });
  return result;
}

PhraseEngine::Source PhraseEngine::stream(const std::string& voice, const std::string& text,
                                          const std::function<bool()>& shouldCancel,
                                          size_t stretchSamples, const StretchSink& deliver) {
  static const SharedSamples kNothing = std::make_shared<const Samples>();
  // Called with lock_ held, so the callback must not call methods here that take the lock. An
  // empty function means no cancelling.
  const auto cancelled = [&] { return shouldCancel && shouldCancel(); };
  const std::string key = phraseCacheKey(voice, text);
  const std::string hexKey = diskKeyHex(key);

  std::unique_lock lock(lock_);
  // What the lock guards is done: the rest goes to `deliver` without it.
  const auto finish = [&](SharedSamples samples, Source source) {
    // The path through the end of stream() has unlocked already, and unlocking twice would throw.
    if (lock.owns_lock()) lock.unlock();
    deliver({std::move(samples), source}, true);
    return source;
  };
  if (SharedSamples hit = cache_.lookupMemoryLocked(key)) return finish(std::move(hit), Source::memory);
  if (std::optional<Samples> disk = cache_.readDiskCacheLocked(hexKey)) {
    auto samples = std::make_shared<const Samples>(std::move(*disk));
    // Samples from disk were levelled before they were written, so they go into memory as they
    // are.
    cache_.storeMemoryCacheLocked(key, samples);
    return finish(std::move(samples), Source::disk);
  }
  KelvaneEngine* engine = ensureEngineLocked();
  if (engine == nullptr) return finish(kNothing, Source::none);

  // No character of a piece costs more than its bound. The pieces are cut
  // first: what is kept of a character may join the next one.
  std::vector<std::string> pieces = SSMLParser::splitIntoChunks(text, kMaxPieceCharacters);
  for (std::string& piece : pieces) piece = text::bounded_clusters(piece);
  Samples joined;
  bool complete = true;  // every piece succeeded
  bool cut = false;      // stretches went out before the last
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (cancelled()) return finish(kNothing, Source::none);
    const size_t before = joined.size();
    // The call stands left of && so that later pieces are still synthesized after one has failed.
    complete = appendPieceLocked(engine, voice, pieces[i], joined) && complete;
    if (i + 1 == pieces.size()) break;
    // Silence follows only a piece that gave samples and is not the last: within one stretch,
    // pieces of 100, 0 and 50 samples join to 150 plus one silence.
    if (joined.size() > before) joined.resize(joined.size() + kPhraseSilenceSamples, 0.0f);
    if (joined.size() > stretchSamples) {
      auto stretch = std::make_shared<const Samples>(normalizeLoudness(std::exchange(joined, {})));
      cut = true;
      lock.unlock();
      // A sink that returns false gets no closing call, and nothing is cached.
      if (!deliver({std::move(stretch), Source::engine}, false)) return Source::engine;
      lock.lock();
    }
  }
  auto levelled = std::make_shared<const Samples>(normalizeLoudness(std::move(joined)));
  std::optional<std::filesystem::path> diskFolder;
  // After a cut, `levelled` is only the tail of the phrase, so it is not cached. Neither is a
  // phrase with a failed piece: it is delivered as far as it came and made anew next time.
  if (!cut && !levelled->empty() && complete && !cancelled()) {
    cache_.storeMemoryCacheLocked(key, levelled);
    diskFolder = cache_.diskCacheDirLocked();
  }
  // Other requests need not wait while the file goes to disk.
  lock.unlock();
  if (diskFolder) cache_.writeDiskCache(*diskFolder, hexKey, *levelled);
  // After a cut the tail may be empty, yet the earlier stretches came from the engine.
  const Source source = cut || !levelled->empty() ? Source::engine : Source::none;
  return finish(std::move(levelled), source);
}

}  // namespace quorrel
