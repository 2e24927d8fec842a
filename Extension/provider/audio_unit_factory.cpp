/*
 * Creates units from one stored set of services and notes the newest by weak pointer; the mutex
 * guards only that pointer, so a slow creation does not hold up audioUnit(), which returns null
 * once the unit is gone.
 */
#include "Extension/provider/audio_unit_factory.h"

namespace quorrel {

AudioUnitFactory::AudioUnitFactory(NeuralSpeechAudioUnit::Services services)
    : services_(std::move(services)) {}

std::shared_ptr<NeuralSpeechAudioUnit> AudioUnitFactory::createAudioUnitWithComponentDescription(
    const QuorrelComponentDescription& description, UnitError* error) {
  std::shared_ptr<NeuralSpeechAudioUnit> unit =
      NeuralSpeechAudioUnit::create(description, services_, error);
  if (!unit) return nullptr;
  std::lock_guard lock(mu_);
  audioUnit_ = unit;
  return unit;
}

std::shared_ptr<NeuralSpeechAudioUnit> AudioUnitFactory::audioUnit() const {
  std::lock_guard lock(mu_);
  return audioUnit_.lock();
}

}  // namespace quorrel
