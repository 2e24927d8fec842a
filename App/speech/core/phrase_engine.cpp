/*
 * Turns a voice and a text into levelled samples, looking in the memory cache, then on disk, and
 * only then running the engine. The engine is created on first need, by warmUp or by the first
 * phrase that misses both caches. One mutex is held through lookup, loading and synthesis, so
 * requests run one at a time, and the methods ending in Locked rely on their caller holding it.
 */
#include "App/speech/core/phrase_engine.h"

#include "App/speech/core/sample_processing.h"
#include "Extension/ssml/ssml_parser.h"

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
  // A failed load is remembered: later calls return null at once, without another attempt or log
  // line.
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

// Returns nullopt only when cancelled; a failed piece instead clears `complete` and leaves the
// other pieces usable.
std::optional<PhraseEngine::Pieces> PhraseEngine::synthesizePiecesLocked(
    KelvaneEngine* engine, const std::string& voice, const std::string& text,
    const std::function<bool()>& shouldCancel) {
  const std::vector<std::string> pieces = SSMLParser::splitIntoChunks(text, kMaxPieceCharacters);
  Pieces out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    // Cancellation is noticed between pieces, so a synth call already running is finished first.
    if (shouldCancel && shouldCancel()) return std::nullopt;
    char err[kEngineErrorBufferSize] = {};
    float* samples = nullptr;
    size_t count = 0;
    const int32_t rc =
        api_.synth(engine, voice.c_str(), pieces[i].c_str(), &samples, &count, err, sizeof err);
    if (rc != KELVANE_AUSP_OK) {
      log_.error("kelvane_ausp_synth rc=%d err=%{public}@", rc, engineErrorText(err, sizeof err));
      if (samples != nullptr && count > 0) api_.freePcm(samples, count);
      // The remaining pieces are still spoken, but phrase() will not cache a result with a gap in
      // it.
      out.complete = false;
      continue;
    }
    if (samples == nullptr || count == 0) continue;
    // The samples are copied out before the engine's buffer is given back through freePcm.
    out.samples.insert(out.samples.end(), samples, samples + count);
    api_.freePcm(samples, count);
    // Silence separates pieces and does not end the phrase: of three good pieces, the first and
    // second are followed by it, the third is not.
    if (i + 1 < pieces.size()) out.samples.resize(out.samples.size() + kPhraseSilenceSamples, 0.0f);
  }
  return out;
}

PhraseEngine::Phrase PhraseEngine::phrase(const std::string& voice, const std::string& text,
                                          const std::function<bool()>& shouldCancel) {
  // Failures share this empty buffer, so callers can dereference `samples` without a null check.
  static const SharedSamples kNothing = std::make_shared<const Samples>();
  const std::string key = phraseCacheKey(voice, text);
  const std::string hexKey = diskKeyHex(key);

  std::lock_guard lock(lock_);
  if (SharedSamples hit = cache_.lookupMemoryLocked(key)) return {std::move(hit), Source::memory};
  // A disk hit is promoted to memory and returns before the engine is needed, so cached phrases
  // play even when the model cannot be loaded.
  if (std::optional<Samples> disk = cache_.readDiskCacheLocked(hexKey)) {
    auto samples = std::make_shared<const Samples>(std::move(*disk));
    cache_.storeMemoryCacheLocked(key, samples);
    return {std::move(samples), Source::disk};
  }
  KelvaneEngine* engine = ensureEngineLocked();
  if (engine == nullptr) return {kNothing, Source::none};

  std::optional<Pieces> pieces = synthesizePiecesLocked(engine, voice, text, shouldCancel);
  if (!pieces) return {kNothing, Source::none};
  auto levelled = std::make_shared<const Samples>(normalizeLoudness(std::move(pieces->samples)));
  // Only whole, non-empty results are cached, as a partial one would be replayed on every later
  // request. A cancel seen here skips the caching but still returns the samples.
  if (!levelled->empty() && pieces->complete && !(shouldCancel && shouldCancel())) {
    cache_.storeMemoryCacheLocked(key, levelled);
    cache_.writeDiskCacheLocked(hexKey, *levelled);
  }
  const Source source = levelled->empty() ? Source::none : Source::engine;
  return {std::move(levelled), source};
}

}  // namespace quorrel
