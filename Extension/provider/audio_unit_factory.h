// The extension's principal object: it makes provider audio units for the
// system and keeps the last one it made.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "Extension/provider/neural_speech_audio_unit.h"

namespace quorrel {

class AudioUnitFactory {
 public:
  explicit AudioUnitFactory(NeuralSpeechAudioUnit::Services services);

  void beginRequestWithExtensionContext(void* /*context*/) {}
  // A new unit, kept in place of the one before; on failure nothing, the
  // error in *error (when given) and the kept unit unchanged.
  std::shared_ptr<NeuralSpeechAudioUnit> createAudioUnitWithComponentDescription(
      const QuorrelComponentDescription& description, UnitError* error);
  std::shared_ptr<NeuralSpeechAudioUnit> audioUnit() const;

 private:
  const NeuralSpeechAudioUnit::Services services_;
  mutable std::mutex mu_;
  std::shared_ptr<NeuralSpeechAudioUnit> audioUnit_;
};

}  // namespace quorrel
