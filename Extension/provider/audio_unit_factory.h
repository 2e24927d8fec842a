// The extension's principal object: it makes provider audio units for the
// system and keeps track of the last one it made. It does not keep that unit
// alive: a unit lives as long as its owner holds it, so that letting it go
// ends its work.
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
  // A new unit, noted in place of the one before; on failure nothing, the
  // error in *error (when given) and the noted unit unchanged.
  std::shared_ptr<NeuralSpeechAudioUnit> createAudioUnitWithComponentDescription(
      const QuorrelComponentDescription& description, UnitError* error);
  const NeuralSpeechAudioUnit::Services& services() const { return services_; }
  // The last unit made, while it lives.
  std::shared_ptr<NeuralSpeechAudioUnit> audioUnit() const;

 private:
  const NeuralSpeechAudioUnit::Services services_;
  mutable std::mutex mu_;
  std::weak_ptr<NeuralSpeechAudioUnit> audioUnit_;
};

}  // namespace quorrel
