// The output module through which the user's speech-dispatcher offers the
// speech extension's voices to every program, as an install prefix holds it.
#pragma once

#include <filesystem>
#include <string>

#include "App/system/speech_settings_names.h"
#include "platform/speech_dispatcher_registry.h"

namespace quorrel {

// The module "quorrel": the program lib/quorrel/speech-dispatcher/sd_quorrel
// of `prefix`, serving the voices "com.tanwhisk.quorrel.provider.*".
inline platform::SpeechDispatcherModule speechDispatcherModule(const std::filesystem::path& prefix) {
  return {"quorrel", prefix / "lib/quorrel/speech-dispatcher/sd_quorrel",
          std::string(speech_settings::kExtensionIdentifier) + "."};
}

}  // namespace quorrel
