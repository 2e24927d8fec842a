// For tests of the hosts: the samples the speech core gives for a voice and
// a request (SSML or text), as a host of the engine renders them: the
// phrase, levelled, at the request's rate.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/memory_log_sink.h"
#include "platform/testing/virtual_time.h"
#include "speech/core/engine_api.h"
#include "speech/core/phrase_engine.h"
#include "speech/core/sample_processing.h"
#include "speech/ssml/ssml_parser.h"

namespace quorrel::testing {

// On one engine over `modelDirectory` for the whole process (an engine is
// never released; the process's tests share one model), without caches.
inline std::vector<float> coreSamples(const std::filesystem::path& modelDirectory, const std::string& voice,
                                      const std::string& request) {
  static platform::VirtualTime time;
  static PhraseEngine* const engine = new PhraseEngine(
      kelvaneEngineApi(), [modelDirectory] { return std::optional<std::string>(modelDirectory.string()); },
      PhraseCache([] { return std::optional<std::filesystem::path>(); }, time),
      platform::Logger("test", "Engine", std::make_shared<platform::MemoryLogSink>(), time),
      EngineLoadTexts{"missing", "%{public}@", "%{public}@"});
  const ParsedSpeechRequest parsed = SSMLParser::parse(request);
  return resampleRate(*engine->phrase(voice, parsed.text).samples, parsed.rateMultiplier);
}

}  // namespace quorrel::testing
