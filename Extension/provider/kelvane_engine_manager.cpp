#include "Extension/provider/kelvane_engine_manager.h"

#include "App/speech/core/sample_processing.h"
#include "Extension/ssml/text_units.h"
#include "platform/paths.h"

namespace quorrel {
namespace fs = std::filesystem;

namespace {

const EngineLoadTexts kLoadTexts{
    "Missing bundled kelvane-31m-en resources in appex",
    "Loaded Kelvane-31m-en q8_0 cleanly from %{public}@",
    "kelvane_ausp_create failed: %{public}@",
};

}  // namespace

std::optional<std::string> modelDirectoryIn(const fs::path& pluginFolder) {
  const fs::path dir = pluginFolder / "Resources" / "kelvane-31m-en";
  std::error_code ec;
  if (!fs::exists(dir / "model.q8.gguf", ec)) return std::nullopt;
  return dir.string();
}

std::optional<std::string> KelvaneEngineManager::modelDirectoryPath() {
  const std::optional<fs::path> plugin =
      platform::modulePath(reinterpret_cast<const void*>(&modelDirectoryIn));
  if (!plugin) return std::nullopt;
  return modelDirectoryIn(plugin->parent_path());
}

KelvaneEngineManager::KelvaneEngineManager(
    EngineApi api, std::function<std::optional<std::string>()> modelDirectory,
    std::optional<fs::path> cachesFolder, std::shared_ptr<platform::LogSink> logSink,
    const platform::Clock& clock)
    : log_("com.tanwhisk.quorrel.provider", "Engine", std::move(logSink), clock),
      engine_(std::move(api), std::move(modelDirectory),
              PhraseCache(phraseCacheFolder(std::move(cachesFolder), kProviderCacheFolder), clock),
              log_, kLoadTexts) {}

KelvaneEngineManager& KelvaneEngineManager::shared() {
  static KelvaneEngineManager* const manager =
      new KelvaneEngineManager(kelvaneEngineApi(), &KelvaneEngineManager::modelDirectoryPath,
                               platform::UserDirs::fromEnvironment().cache);
  return *manager;
}

std::vector<float> KelvaneEngineManager::synthesize(const std::string& voiceShortName,
                                                    std::string_view text, float rateMultiplier,
                                                    const std::function<bool()>& shouldCancel) {
  const std::string trimmed(text::trim(text));
  if (trimmed.empty()) return {};
  const PhraseEngine::Phrase phrase = engine_.phrase(voiceShortName, trimmed, shouldCancel);
  if (phrase.source == PhraseEngine::Source::disk) {
    log_.notice("disk_cache_hit voice=%{public}@ chars=%d samples=%d", voiceShortName,
                text::count_graphemes(trimmed), phrase.samples->size());
  }
  return resampleRate(*phrase.samples, rateMultiplier);
}

std::optional<fs::path> KelvaneEngineManager::diskCacheDir() {
  std::lock_guard lock(engine_.lock());
  return engine_.cacheLocked().diskCacheDir();
}

}  // namespace quorrel
