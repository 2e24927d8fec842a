#include "Extension/provider/provider_interface.h"

#include <cstring>
#include <string>
#include <vector>

#include "Extension/provider/kelvane_engine_manager.h"
#include "platform/queues.h"

// A unit handle of the C interface holds one reference to its unit. A factory
// handle is the AudioUnitFactory itself.
struct QuorrelAudioUnit {
  std::shared_ptr<quorrel::NeuralSpeechAudioUnit> unit;
};

namespace quorrel {
namespace {

std::string textOf(const char* s) { return s != nullptr ? s : ""; }

std::vector<std::string> textsOf(const char* const* list, size_t count) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  for (size_t i = 0; i < count; ++i) out.push_back(textOf(list[i]));
  return out;
}

std::vector<const char*> pointersTo(const std::vector<std::string>& texts) {
  std::vector<const char*> out;
  for (const std::string& t : texts) out.push_back(t.c_str());
  return out;
}

void copyError(const UnitError& from, QuorrelError* to) {
  if (to == nullptr) return;
  std::memset(to->domain, 0, sizeof to->domain);
  std::strncpy(to->domain, from.domain.c_str(), sizeof to->domain - 1);
  to->code = from.code;
}

NeuralSpeechAudioUnit& unitOf(QuorrelAudioUnit* handle) { return *handle->unit; }
AudioUnitFactory& factoryOf(QuorrelAudioUnitFactory* handle) {
  return *reinterpret_cast<AudioUnitFactory*>(handle);
}

QuorrelAudioUnit* createUnit(QuorrelAudioUnitFactory* factory,
                             const QuorrelComponentDescription* description,
                             QuorrelError* error) {
  UnitError failure;
  std::shared_ptr<NeuralSpeechAudioUnit> unit =
      factoryOf(factory).createAudioUnitWithComponentDescription(
          description != nullptr ? *description : QuorrelComponentDescription{}, &failure);
  if (!unit) {
    copyError(failure, error);
    return nullptr;
  }
  return new QuorrelAudioUnit{std::move(unit)};
}

void speechVoices(QuorrelAudioUnit* handle, QuorrelVoiceVisitor visit, void* context) {
  if (visit == nullptr) return;
  for (const ProviderVoice& v : unitOf(handle).speechVoices()) {
    const std::vector<const char*> primary = pointersTo(v.primaryLanguages);
    const std::vector<const char*> supported = pointersTo(v.supportedLanguages);
    const QuorrelVoice voice{v.name.c_str(),     v.identifier.c_str(),
                             primary.data(),     primary.size(),
                             supported.data(),   supported.size(),
                             static_cast<int64_t>(v.gender), v.version.c_str(),
                             v.voiceSize};
    visit(context, &voice);
  }
}

void setSpeechVoices(QuorrelAudioUnit* handle, const QuorrelVoice* voices, size_t count) {
  std::vector<ProviderVoice> list;
  for (size_t i = 0; voices != nullptr && i < count; ++i) {
    const QuorrelVoice& v = voices[i];
    list.push_back(ProviderVoice{
        .name = textOf(v.name),
        .identifier = textOf(v.identifier),
        .primaryLanguages = textsOf(v.primaryLanguages, v.primaryLanguageCount),
        .supportedLanguages = textsOf(v.supportedLanguages, v.supportedLanguageCount),
        .gender = static_cast<VoiceGender>(v.gender),
        .version = textOf(v.version),
        .voiceSize = v.voiceSize,
    });
  }
  unitOf(handle).setSpeechVoices(std::move(list));
}

bool outputBusFormat(QuorrelAudioUnit* handle, size_t bus, QuorrelAudioFormat* format) {
  const std::vector<AudioFormat>& busses = unitOf(handle).outputBusses();
  if (bus >= busses.size() || format == nullptr) return false;
  *format = QuorrelAudioFormat{busses[bus].sampleRate, busses[bus].channelCount,
                               QUORREL_AUDIO_FORMAT_FLOAT32, busses[bus].interleaved};
  return true;
}

const int32_t* channelCapabilities(QuorrelAudioUnit*, size_t* count) {
  static const int32_t kCapabilities[] = {0, 1};
  if (count != nullptr) *count = 2;
  return kCapabilities;
}

int32_t render(void* context, uint32_t* actionFlags, const QuorrelAudioTimeStamp* timestamp,
               uint32_t frameCount, int64_t outputBusNumber, QuorrelAudioBufferList* outputData,
               const void*, const void*) {
  return (*static_cast<RenderBlock*>(context))(actionFlags, timestamp, frameCount, outputBusNumber,
                                               outputData);
}

QuorrelRenderBlock internalRenderBlock(QuorrelAudioUnit* handle) {
  return QuorrelRenderBlock{render, new RenderBlock(unitOf(handle).internalRenderBlock()),
                            [](void* context) { delete static_cast<RenderBlock*>(context); }};
}

void synthesizeSpeechRequest(QuorrelAudioUnit* handle, const QuorrelSpeechRequest* request) {
  if (request == nullptr) return;
  unitOf(handle).synthesizeSpeechRequest({textOf(request->ssmlRepresentation),
                                          textOf(request->voiceIdentifier),
                                          textOf(request->voiceName)});
}

}  // namespace

NeuralSpeechAudioUnit::Services extensionServices(KelvaneEngineManager& manager) {
  NeuralSpeechAudioUnit::Services services;
  services.synthesize = [&manager](const std::string& voice, const std::string& text, float rate,
                                   const std::function<bool()>& shouldCancel) {
    return manager.synthesize(voice, text, rate, shouldCancel);
  };
  services.makeQueue = [](const std::string& label) -> std::unique_ptr<platform::TaskQueue> {
    return std::make_unique<platform::SerialQueue>(label);
  };
  return services;
}

QuorrelProviderFactory providerInterface(AudioUnitFactory& factory) {
  return QuorrelProviderFactory{
      .factory = reinterpret_cast<QuorrelAudioUnitFactory*>(&factory),
      .beginRequestWithExtensionContext =
          [](QuorrelAudioUnitFactory* f, void* context) {
            factoryOf(f).beginRequestWithExtensionContext(context);
          },
      .createAudioUnitWithComponentDescription = createUnit,
      .releaseAudioUnit = [](QuorrelAudioUnit* handle) { delete handle; },
      .speechVoices = speechVoices,
      .setSpeechVoices = setSpeechVoices,
      .outputBusCount =
          [](QuorrelAudioUnit* handle) { return unitOf(handle).outputBusses().size(); },
      .outputBusFormat = outputBusFormat,
      .channelCapabilities = channelCapabilities,
      .canProcessInPlace = [](QuorrelAudioUnit* handle) { return unitOf(handle).canProcessInPlace(); },
      .allocateRenderResources =
          [](QuorrelAudioUnit* handle, QuorrelError* error) {
            UnitError failure;
            const bool ok = unitOf(handle).allocateRenderResources(&failure);
            if (!ok) copyError(failure, error);
            return ok;
          },
      .deallocateRenderResources =
          [](QuorrelAudioUnit* handle) { unitOf(handle).deallocateRenderResources(); },
      .reset = [](QuorrelAudioUnit* handle) { unitOf(handle).reset(); },
      .synthesizeSpeechRequest = synthesizeSpeechRequest,
      .cancelSpeechRequest = [](QuorrelAudioUnit* handle) { unitOf(handle).cancelSpeechRequest(); },
      .internalRenderBlock = internalRenderBlock,
  };
}

const QuorrelProviderFactory* processProviderInterface() {
  static const QuorrelProviderFactory* const table = [] {
    auto* factory = new AudioUnitFactory(extensionServices(KelvaneEngineManager::shared()));
    return new QuorrelProviderFactory(providerInterface(*factory));
  }();
  return table;
}

}  // namespace quorrel
