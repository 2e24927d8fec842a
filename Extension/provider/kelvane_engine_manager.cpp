/*
 * Turns text into samples for a voice: the text is trimmed, a PhraseEngine streams it as phrases
 * from disk or from the engine, and each is resampled to the asked rate and handed to the caller's
 * sink. The sink's answer goes straight back to the stream. A second overload gathers the pieces
 * into one vector. shared() keeps one manager for the process, with the model looked up from the
 * plug-in's own location.
 */
#include "Extension/provider/kelvane_engine_manager.h"

#include "platform/paths.h"
#include "speech/bundle/install_layout.h"
#include "speech/core/sample_processing.h"
#include "speech/text/text_units.h"

namespace quorrel {
namespace fs = std::filesystem;

namespace {

const EngineLoadTexts kLoadTexts{
    "Missing bundled kelvane-31m-en resources in appex",
    "Loaded Kelvane-31m-en q8_0 cleanly from %{public}@",
    "kelvane_ausp_create failed: %{public}@",
};

}  // namespace

std::optional<std::string> KelvaneEngineManager::modelDirectoryPath() {
  // The file that holds this function: the plug-in.
  const std::optional<fs::path> plugin = platform::modulePath(
      reinterpret_cast<const void*>(&KelvaneEngineManager::modelDirectoryPath));
  if (!plugin) return std::nullopt;
  return install::pluginModelDirectory(plugin->parent_path());
}

// engine_ is built with log_, so log_ must be declared before it in the class, whatever the order
// written here.
KelvaneEngineManager::KelvaneEngineManager(
    EngineApi api, std::function<std::optional<std::string>()> modelDirectory,
    std::optional<fs::path> cachesFolder, std::shared_ptr<platform::LogSink> logSink,
    const platform::Clock& clock)
    : log_("com.tanwhisk.quorrel.provider", "Engine", std::move(logSink), clock),
      engine_(std::move(api), std::move(modelDirectory),
              PhraseCache(phraseCacheFolder(std::move(cachesFolder), kProviderCacheFolder), clock,
                          hostCacheLimits()),
              log_, kLoadTexts) {}

KelvaneEngineManager& KelvaneEngineManager::shared() {
  // Made on first use, which the language guards against racing threads, and never destroyed, so
  // work still running while the process exits does not meet a dead manager.
  static KelvaneEngineManager* const manager =
      new KelvaneEngineManager(kelvaneEngineApi(), &KelvaneEngineManager::modelDirectoryPath,
                               platform::UserDirs::fromEnvironment().cache);
  return *manager;
}

void KelvaneEngineManager::synthesize(const std::string& voiceShortName, std::string_view text,
                                      float rateMultiplier, const std::function<bool()>& shouldCancel,
                                      const SampleSink& deliver) {
  const std::string trimmed(text::trim(text));
  // Blank text still gets one delivery, empty and marked last, so the sink learns of the end
  // without the engine being asked.
  if (trimmed.empty()) {
    deliver({}, true, false);
    return;
  }
  // Results up to the largest the disk takes come whole, as they always
  // did; only longer ones are cut.
  const auto stretch = static_cast<size_t>(hostCacheLimits().maxCacheableSamples);
  engine_.stream(voiceShortName, trimmed, shouldCancel, stretch,
                 [&](PhraseEngine::Phrase phrase, bool last) {
                   if (phrase.source == PhraseEngine::Source::disk) {
                     log_.notice("disk_cache_hit voice=%{public}@ chars=%d samples=%d", voiceShortName,
                                 text::count_graphemes(trimmed), phrase.samples->size());
                   }
                   // The rate is applied after the phrase leaves the engine's stream, which is
                   // never told of it. The last argument tells the sink whether the samples were
                   // newly made.
                   return deliver(resampleRate(*phrase.samples, rateMultiplier), last,
                                  phrase.source == PhraseEngine::Source::engine);
                 });
}

std::vector<float> KelvaneEngineManager::synthesize(const std::string& voiceShortName,
                                                    std::string_view text, float rateMultiplier,
                                                    const std::function<bool()>& shouldCancel) {
  std::vector<float> all;
  synthesize(voiceShortName, text, rateMultiplier, shouldCancel,
             [&](std::vector<float> samples, bool, bool) {
               all.insert(all.end(), samples.begin(), samples.end());
               // The sink never asks to stop, so only shouldCancel can end the work early; the
               // result then holds whatever had been delivered.
               return true;
             });
  return all;
}

}  // namespace quorrel
