// The output module through which the user's speech-dispatcher offers the
// speech extension's voices to every program, as an install prefix holds it.
#pragma once

#include <filesystem>
#include <string>

#include "platform/speech_dispatcher_registry.h"
#include "speech/bundle/install_layout.h"
#include "speech/bundle/voices.h"

namespace quorrel {

// The module "quorrel": the output module program of `prefix`, serving the
// six voices.
inline platform::SpeechDispatcherModule speechDispatcherModule(const std::filesystem::path& prefix) {
  return {"quorrel", install::speechDispatcherModule(prefix), std::string(kVoiceIdentifierPrefix)};
}

}  // namespace quorrel
