// The C face of the extension: the function table that the plug-in's one
// exported entry hands out, over the process's AudioUnitFactory.
#pragma once

#include "Extension/provider/audio_unit_factory.h"
#include "speech/provider_abi/quorrel_provider.h"

namespace quorrel {

class KelvaneEngineManager;

// The services of a unit in the extension process: synthesis through
// `manager`, a serial queue of its own, the standard-error log.
NeuralSpeechAudioUnit::Services extensionServices(KelvaneEngineManager& manager);

// A table over `factory`, which must outlive every use of it.
QuorrelProviderFactory providerInterface(AudioUnitFactory& factory);

// The process's table, over a factory whose units use the process's engine
// manager; made on first use, never destroyed.
const QuorrelProviderFactory* processProviderInterface();

}  // namespace quorrel
