// The extension's engine host: one engine, loaded from the plug-in's own
// Resources folder, and phrase caches of its own, shared by every audio unit
// of the process. It turns an engine voice name, a plain text and a speaking
// rate into finished samples: cached audio when the phrase was spoken
// before, otherwise the text synthesised piece by piece, levelled and cached,
// then changed in speed.
//
//   std::vector<float> samples = KelvaneEngineManager::shared().synthesize(
//       "Tovin", "Hello there.", 1.2f, [&] { return superseded(); });
//
// The cancel predicate is asked before every piece: a request cancelled
// there gets no samples, one cancelled after its last piece gets its samples
// uncached. A long text is handed over in stretches, as they are ready
// (see PhraseEngine::stream), so that memory stays bounded whatever its
// length. Lock order: this manager's lock, then whatever the predicate
// takes; nothing may wait for this lock while holding that. The sink of the
// stretches runs without this lock.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"
#include "platform/time.h"
#include "speech/core/engine_api.h"
#include "speech/core/phrase_engine.h"

namespace quorrel {

class KelvaneEngineManager {
 public:
  // `modelDirectory` finds the model (asked once, at the first load);
  // `cachesFolder` is the user's caches folder, nothing for no disk cache.
  KelvaneEngineManager(EngineApi api, std::function<std::optional<std::string>()> modelDirectory,
                       std::optional<std::filesystem::path> cachesFolder,
                       std::shared_ptr<platform::LogSink> logSink = platform::stderrLogSink(),
                       const platform::Clock& clock = platform::systemClock());

  // The process's manager: the real engine, the plug-in's model directory,
  // the user's caches folder; made on first use, never destroyed.
  static KelvaneEngineManager& shared();

  // Called with each stretch of finished samples (levelled, at the rate
  // asked for), in order; `last` marks the final call, which comes once
  // (with no samples when there is nothing to say or the request was
  // cancelled) unless a call answers false; `synthesised`, whether the
  // engine made them (not a phrase cache). Answers whether to go on.
  using SampleSink = std::function<bool(std::vector<float> samples, bool last, bool synthesised)>;

  // `text` is valid UTF-8 (the SSML parser's text).
  void synthesize(const std::string& voiceShortName, std::string_view text, float rateMultiplier,
                  const std::function<bool()>& shouldCancel, const SampleSink& deliver);
  // The whole result at once: for short texts, and tests.
  std::vector<float> synthesize(const std::string& voiceShortName, std::string_view text,
                                float rateMultiplier, const std::function<bool()>& shouldCancel);

  // The disk-cache folder, nothing when there is none.
  std::optional<std::filesystem::path> diskCacheDir() { return engine_.diskCacheDir(); }
  // For tests: whether the engine lock is free now.
  bool TEST_lockIsFree() { return engine_.TEST_lockIsFree(); }

  // The model directory in this plug-in's own Resources folder, when it holds
  // the weights.
  static std::optional<std::string> modelDirectoryPath();

 private:
  const platform::Logger log_;
  PhraseEngine engine_;
};

// The extension's phrase-cache folder under the user's caches folder.
inline constexpr const char* kProviderCacheFolder = "com.tanwhisk.quorrel.provider/phrases";

}  // namespace quorrel
