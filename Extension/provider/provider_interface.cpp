#include "Extension/provider/provider_interface.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Extension/provider/kelvane_engine_manager.h"
#include "platform/queues.h"

namespace quorrel {
namespace {

// A handle the interface gives out for a unit or a render block: a number,
// cast to the handle's pointer type, that is never an address and is never
// given out twice in the process. A released handle therefore stays
// unknown for good, whatever is made after it, and a host that keeps using
// one reaches nothing.
uintptr_t newHandleNumber() {
  static std::atomic<uintptr_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The handles the interface gave out and that are still live, with what
// they stand for. Every call looks its handle up here first, so a null,
// unknown or released handle is never dereferenced; a call in progress
// keeps its object alive even when another thread releases the handle.
template <class Handle, class Object>
class Registry {
 public:
  // A new handle for `object`.
  Handle* add(std::shared_ptr<Object> object) {
    const uintptr_t number = newHandleNumber();
    std::lock_guard lock(mu_);
    live_.emplace(number, std::move(object));
    return reinterpret_cast<Handle*>(number);
  }
  std::shared_ptr<Object> find(const Handle* handle) const {
    if (handle == nullptr) return nullptr;
    std::lock_guard lock(mu_);
    const auto it = live_.find(reinterpret_cast<uintptr_t>(handle));
    return it != live_.end() ? it->second : nullptr;
  }
  std::shared_ptr<Object> remove(const Handle* handle) {
    if (handle == nullptr) return nullptr;
    std::lock_guard lock(mu_);
    auto node = live_.extract(reinterpret_cast<uintptr_t>(handle));
    return node.empty() ? nullptr : std::move(node.mapped());
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<uintptr_t, std::shared_ptr<Object>> live_;
};

// Made on first use and never destroyed, so that no call meets them
// destroyed while the process exits.
Registry<QuorrelAudioUnit, NeuralSpeechAudioUnit>& units() {
  static auto* const registry = new Registry<QuorrelAudioUnit, NeuralSpeechAudioUnit>;
  return *registry;
}
Registry<void, const RenderBlock>& renderBlocks() {
  static auto* const registry = new Registry<void, const RenderBlock>;
  return *registry;
}

// The factories of the tables made by providerInterface.
class Factories {
 public:
  void add(AudioUnitFactory* factory) {
    std::lock_guard lock(mu_);
    known_.insert(factory);
  }
  AudioUnitFactory* find(QuorrelAudioUnitFactory* handle) const {
    auto* factory = reinterpret_cast<AudioUnitFactory*>(handle);
    std::lock_guard lock(mu_);
    return known_.contains(factory) ? factory : nullptr;
  }

 private:
  mutable std::mutex mu_;
  std::set<AudioUnitFactory*> known_;
};
Factories& factories() {
  static auto* const known = new Factories;
  return *known;
}

// Where the interface logs what it refuses when it knows no unit to log on.
const platform::Logger& interfaceLog() {
  static const auto* const log = new platform::Logger("com.tanwhisk.quorrel.provider", "AudioUnit");
  return *log;
}

// Logs an error line; never throws.
template <class... A>
void logError(const platform::Logger& log, std::string_view format, const A&... args) noexcept {
  try {
    log.error(format, args...);
  } catch (...) {
  }
}

// Runs `body`; an exception is logged on `log` and gives `neutral`.
template <class Result, class Body>
Result fenced(const platform::Logger& log, const char* call, Result neutral, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    try {
      logError(log, "%{public}@ failed: %{public}@", std::string(call), currentExceptionText());
    } catch (...) {
    }
    return neutral;
  }
}

// The unit of `handle`, or nothing (logged).
std::shared_ptr<NeuralSpeechAudioUnit> unitOf(const QuorrelAudioUnit* handle, const char* call) {
  std::shared_ptr<NeuralSpeechAudioUnit> unit = units().find(handle);
  if (!unit) logError(interfaceLog(), "%{public}@ called with an unknown audio unit", std::string(call));
  return unit;
}

// Runs `body` with the unit of `handle`; `neutral` when the handle is not a
// live unit or the body throws.
template <class Result, class Body>
Result withUnit(const QuorrelAudioUnit* handle, const char* call, Result neutral, Body&& body) noexcept {
  return fenced(interfaceLog(), call, neutral, [&]() -> Result {
    const std::shared_ptr<NeuralSpeechAudioUnit> unit = unitOf(handle, call);
    if (!unit) return neutral;
    return fenced(unit->unitLog(), call, neutral, [&]() -> Result { return body(*unit); });
  });
}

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

// The error of a unit that could not be made for another reason than its
// format: an unknown factory, or a failure inside.
const UnitError kNoUnit{std::string(kErrorDomain), -2};

void beginRequest(QuorrelAudioUnitFactory* handle, void* context) {
  fenced(interfaceLog(), "beginRequestWithExtensionContext", false, [&] {
    AudioUnitFactory* factory = factories().find(handle);
    if (factory == nullptr) {
      logError(interfaceLog(), "%{public}@ called with an unknown factory",
               std::string("beginRequestWithExtensionContext"));
      return false;
    }
    factory->beginRequestWithExtensionContext(context);
    return true;
  });
}

QuorrelAudioUnit* createUnit(QuorrelAudioUnitFactory* handle,
                             const QuorrelComponentDescription* description,
                             QuorrelError* error) {
  constexpr const char* kCall = "createAudioUnitWithComponentDescription";
  UnitError failure = kNoUnit;
  QuorrelAudioUnit* made = fenced(interfaceLog(), kCall, static_cast<QuorrelAudioUnit*>(nullptr),
                                  [&]() -> QuorrelAudioUnit* {
    AudioUnitFactory* factory = factories().find(handle);
    if (factory == nullptr) {
      logError(interfaceLog(), "%{public}@ called with an unknown factory", std::string(kCall));
      return nullptr;
    }
    std::shared_ptr<NeuralSpeechAudioUnit> unit = factory->createAudioUnitWithComponentDescription(
        description != nullptr ? *description : QuorrelComponentDescription{}, &failure);
    if (!unit) return nullptr;
    return units().add(std::move(unit));
  });
  if (made == nullptr) copyError(failure, error);
  return made;
}

void releaseUnit(QuorrelAudioUnit* handle) {
  fenced(interfaceLog(), "releaseAudioUnit", false, [&] {
    std::shared_ptr<NeuralSpeechAudioUnit> unit = units().remove(handle);
    if (!unit) {
      logError(interfaceLog(), "%{public}@ called with an unknown audio unit",
               std::string("releaseAudioUnit"));
      return false;
    }
    // The last reference, unless a call on another thread still runs: the
    // unit ends its request and waits for its synthesis here.
    unit.reset();
    return true;
  });
}

void speechVoices(QuorrelAudioUnit* handle, QuorrelVoiceVisitor visit, void* context) {
  withUnit(handle, "speechVoices", false, [&](NeuralSpeechAudioUnit& unit) {
    if (visit == nullptr) return false;
    for (const ProviderVoice& v : unit.speechVoices()) {
      const std::vector<const char*> primary = pointersTo(v.primaryLanguages);
      const std::vector<const char*> supported = pointersTo(v.supportedLanguages);
      const QuorrelVoice voice{v.name.c_str(),     v.identifier.c_str(),
                               primary.data(),     primary.size(),
                               supported.data(),   supported.size(),
                               static_cast<int64_t>(v.gender), v.version.c_str(),
                               v.voiceSize};
      visit(context, &voice);
    }
    return true;
  });
}

void setSpeechVoices(QuorrelAudioUnit* handle, const QuorrelVoice* voices, size_t count) {
  withUnit(handle, "setSpeechVoices", false, [&](NeuralSpeechAudioUnit& unit) {
    if (voices == nullptr && count > 0) {
      logError(unit.unitLog(), "%{public}@ called without its voices", std::string("setSpeechVoices"));
      return false;
    }
    std::vector<ProviderVoice> list;
    for (size_t i = 0; i < count; ++i) {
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
    unit.setSpeechVoices(std::move(list));
    return true;
  });
}

size_t outputBusCount(QuorrelAudioUnit* handle) {
  return withUnit(handle, "outputBusCount", size_t{0},
                  [](NeuralSpeechAudioUnit& unit) { return unit.outputBusses().size(); });
}

bool outputBusFormat(QuorrelAudioUnit* handle, size_t bus, QuorrelAudioFormat* format) {
  return withUnit(handle, "outputBusFormat", false, [&](NeuralSpeechAudioUnit& unit) {
    const std::vector<AudioFormat>& busses = unit.outputBusses();
    if (bus >= busses.size() || format == nullptr) return false;
    *format = QuorrelAudioFormat{busses[bus].sampleRate, busses[bus].channelCount,
                                 QUORREL_AUDIO_FORMAT_FLOAT32, busses[bus].interleaved};
    return true;
  });
}

const int32_t* channelCapabilities(QuorrelAudioUnit* handle, size_t* count) {
  static const int32_t kCapabilities[] = {0, 1};
  const bool known = withUnit(handle, "channelCapabilities", false, [](NeuralSpeechAudioUnit&) { return true; });
  if (count != nullptr) *count = known ? 2 : 0;
  return known ? kCapabilities : nullptr;
}

bool canProcessInPlace(QuorrelAudioUnit* handle) {
  return withUnit(handle, "canProcessInPlace", false,
                  [](NeuralSpeechAudioUnit& unit) { return unit.canProcessInPlace(); });
}

bool allocateRenderResources(QuorrelAudioUnit* handle, QuorrelError* error) {
  UnitError failure = kNoUnit;
  const bool ok = withUnit(handle, "allocateRenderResources", false,
                           [&](NeuralSpeechAudioUnit& unit) { return unit.allocateRenderResources(&failure); });
  if (!ok) copyError(failure, error);
  return ok;
}

// A render call on a context that is not a live render block, or one that
// failed: what a unit with no request renders (silence, the end flag).
int32_t renderNothing(uint32_t* actionFlags, uint32_t frameCount, QuorrelAudioBufferList* outputData) {
  static auto* const idle = new RenderState;
  try {
    return renderIntoBuffers(*idle, actionFlags, frameCount, outputData);
  } catch (...) {
    if (actionFlags != nullptr) *actionFlags = QUORREL_RENDER_ACTION_OFFLINE_COMPLETE;
    return 0;
  }
}

int32_t render(void* context, uint32_t* actionFlags, const QuorrelAudioTimeStamp* timestamp,
               uint32_t frameCount, int64_t outputBusNumber, QuorrelAudioBufferList* outputData,
               const void*, const void*) {
  const bool rendered = fenced(interfaceLog(), "render", false, [&] {
    const std::shared_ptr<const RenderBlock> block = renderBlocks().find(context);
    if (!block) {
      // No context: the block of a unit that was not there, logged then.
      if (context != nullptr) {
        logError(interfaceLog(), "%{public}@ called with an unknown render block", std::string("render"));
      }
      return false;
    }
    (*block)(actionFlags, timestamp, frameCount, outputBusNumber, outputData);
    return true;
  });
  return rendered ? 0 : renderNothing(actionFlags, frameCount, outputData);
}

void releaseRenderBlock(void* context) {
  fenced(interfaceLog(), "release", false, [&] {
    if (renderBlocks().remove(context)) return true;
    logError(interfaceLog(), "%{public}@ called with an unknown render block", std::string("release"));
    return false;
  });
}

QuorrelRenderBlock internalRenderBlock(QuorrelAudioUnit* handle) {
  void* context = withUnit(handle, "internalRenderBlock", static_cast<void*>(nullptr),
                           [](NeuralSpeechAudioUnit& unit) -> void* {
    return renderBlocks().add(std::make_shared<const RenderBlock>(unit.internalRenderBlock()));
  });
  // Without a unit, a block that renders nothing; releasing it does nothing.
  if (context == nullptr) return QuorrelRenderBlock{render, nullptr, [](void*) {}};
  return QuorrelRenderBlock{render, context, releaseRenderBlock};
}

void synthesizeSpeechRequest(QuorrelAudioUnit* handle, const QuorrelSpeechRequest* request) {
  withUnit(handle, "synthesizeSpeechRequest", false, [&](NeuralSpeechAudioUnit& unit) {
    if (request == nullptr) {
      logError(unit.unitLog(), "%{public}@ called without a request", std::string("synthesizeSpeechRequest"));
      return false;
    }
    unit.synthesizeSpeechRequest({textOf(request->ssmlRepresentation),
                                  textOf(request->voiceIdentifier), textOf(request->voiceName)});
    return true;
  });
}

}  // namespace

NeuralSpeechAudioUnit::Services extensionServices(KelvaneEngineManager& manager) {
  NeuralSpeechAudioUnit::Services services;
  services.synthesize = [&manager](const std::string& voice, const std::string& text, float rate,
                                   const std::function<bool()>& shouldCancel, const SampleSink& deliver) {
    manager.synthesize(voice, text, rate, shouldCancel, deliver);
  };
  services.makeQueue = [](const std::string& label) -> std::unique_ptr<platform::TaskQueue> {
    return std::make_unique<platform::SerialQueue>(label);
  };
  return services;
}

QuorrelProviderFactory providerInterface(AudioUnitFactory& factory) {
  factories().add(&factory);
  return QuorrelProviderFactory{
      .factory = reinterpret_cast<QuorrelAudioUnitFactory*>(&factory),
      .beginRequestWithExtensionContext = beginRequest,
      .createAudioUnitWithComponentDescription = createUnit,
      .releaseAudioUnit = releaseUnit,
      .speechVoices = speechVoices,
      .setSpeechVoices = setSpeechVoices,
      .outputBusCount = outputBusCount,
      .outputBusFormat = outputBusFormat,
      .channelCapabilities = channelCapabilities,
      .canProcessInPlace = canProcessInPlace,
      .allocateRenderResources = allocateRenderResources,
      .deallocateRenderResources =
          [](QuorrelAudioUnit* handle) {
            withUnit(handle, "deallocateRenderResources", false, [](NeuralSpeechAudioUnit& unit) {
              unit.deallocateRenderResources();
              return true;
            });
          },
      .reset =
          [](QuorrelAudioUnit* handle) {
            withUnit(handle, "reset", false, [](NeuralSpeechAudioUnit& unit) {
              unit.reset();
              return true;
            });
          },
      .synthesizeSpeechRequest = synthesizeSpeechRequest,
      .cancelSpeechRequest =
          [](QuorrelAudioUnit* handle) {
            withUnit(handle, "cancelSpeechRequest", false, [](NeuralSpeechAudioUnit& unit) {
              unit.cancelSpeechRequest();
              return true;
            });
          },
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
