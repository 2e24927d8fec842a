// The provider audio unit: the six voices the extension offers, one mono
// 24000 Hz float output bus, and the three moves of the system's speech: a
// request (parsed, its voice resolved, a new generation started, the
// synthesis queued), rendering (the render block copies the request's samples
// into the system's buffers and flags the end), and cancel or reset.
//
//   auto unit = NeuralSpeechAudioUnit::create(description, services, &error);
//   unit->synthesizeSpeechRequest({"<speak>Hello.</speak>", "com.tanwhisk.quorrel.provider.tovin", ""});
//   RenderBlock render = unit->internalRenderBlock();
//   render(&flags, nullptr, 512, 0, &buffers);   // until flags == 128
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Extension/provider/render_state.h"
#include "platform/log.h"
#include "platform/task_queue.h"
#include "speech/bundle/voices.h"
#include "speech/provider_abi/quorrel_provider.h"

namespace quorrel {

// A voice as the unit offers it to the system.
struct ProviderVoice {
  std::string name;
  std::string identifier;
  std::vector<std::string> primaryLanguages;
  std::vector<std::string> supportedLanguages;
  VoiceGender gender = VoiceGender::unspecified;
  std::string version;
  int64_t voiceSize = 0;

  bool operator==(const ProviderVoice&) const = default;
};

// The voice the system sees for one of the six voices.
ProviderVoice providerVoice(const NeuralVoice& voice);

// The engine voice name of a request's voice: the first of kNeuralVoices
// whose key equals the identifier exactly, or whose key preceded by "." ends
// the lower-cased identifier, or whose display name equals the voice's name;
// else the default voice's.
std::string resolveEngineVoice(std::string_view voiceIdentifier, std::string_view voiceName);

// The message of the exception being handled; call only inside a catch.
std::string currentExceptionText();

// A stream format of 32-bit float samples.
struct AudioFormat {
  double sampleRate = 0;
  uint32_t channelCount = 0;
  bool interleaved = false;

  bool operator==(const AudioFormat&) const = default;
};

// The standard (deinterleaved float) format; nothing for a sample rate that
// is not a positive number or for no channels.
std::optional<AudioFormat> standardFormat(double sampleRate, uint32_t channels);

// An error as the unit reports it to the system.
struct UnitError {
  std::string domain;
  int64_t code = 0;

  bool operator==(const UnitError&) const = default;
};

inline constexpr std::string_view kErrorDomain = "com.tanwhisk.quorrel";

// A speech request as the system hands it over.
struct SpeechRequest {
  std::string ssmlRepresentation;
  std::string voiceIdentifier;
  std::string voiceName;
};

// Takes each stretch of a request's samples, in order; `last` marks the
// final one, `synthesised` whether the engine made them (not a phrase
// cache). Answers whether to go on.
using SampleSink = std::function<bool(std::vector<float> samples, bool last, bool synthesised)>;

// Turns a request into samples: engine voice name, plain text, rate
// multiplier, a predicate that answers whether the request has been
// superseded, and the sink of the samples, called at least once, last with
// `last` set, unless it answers false. Runs on the unit's synthesis queue.
using SynthesizeFunction =
    std::function<void(const std::string& voice, const std::string& text, float rate,
                       const std::function<bool()>& shouldCancel, const SampleSink& deliver)>;

// The render block: action flags, time stamp, frame count, output bus number
// and output buffer list of the system's signature. Always returns 0.
using RenderBlock = std::function<int32_t(uint32_t* actionFlags, const QuorrelAudioTimeStamp* timestamp,
                                          uint32_t frameCount, int64_t outputBusNumber,
                                          QuorrelAudioBufferList* outputData)>;

// Renders into `outputData` from `state` as the render block does.
int32_t renderIntoBuffers(RenderState& state, uint32_t* actionFlags, uint32_t frameCount,
                          QuorrelAudioBufferList* outputData);

class NeuralSpeechAudioUnit {
 public:
  // What the unit works with; the extension wires the real ones.
  struct Services {
    SynthesizeFunction synthesize;
    std::function<std::unique_ptr<platform::TaskQueue>(const std::string& label)> makeQueue;
    std::shared_ptr<platform::LogSink> logSink = platform::stderrLogSink();
    const platform::Clock* clock = &platform::systemClock();
    std::function<std::optional<AudioFormat>(double sampleRate, uint32_t channels)> makeFormat =
        standardFormat;
    platform::Duration longestRenderWait = RenderState::kLongestWait;
  };

  // A new unit, or nothing with the error in *error (when given).
  static std::shared_ptr<NeuralSpeechAudioUnit> create(const QuorrelComponentDescription& description,
                                                       const Services& services, UnitError* error);
  // Ends the request in progress, so that its synthesis stops before its
  // next piece, and waits for the synthesis queue to finish.
  ~NeuralSpeechAudioUnit();
  NeuralSpeechAudioUnit(const NeuralSpeechAudioUnit&) = delete;
  NeuralSpeechAudioUnit& operator=(const NeuralSpeechAudioUnit&) = delete;

  const std::vector<AudioFormat>& outputBusses() const { return outputBusses_; }
  std::vector<int32_t> channelCapabilities() const { return {0, 1}; }
  std::vector<ProviderVoice> speechVoices() const;
  void setSpeechVoices(std::vector<ProviderVoice> voices);
  bool canProcessInPlace() const { return false; }
  bool allocateRenderResources(UnitError* error);
  void deallocateRenderResources();
  void reset();
  RenderBlock internalRenderBlock() const;

  // Parses the request, resolves its voice, starts a new generation and
  // queues the synthesis; returns at once. A request superseded before its
  // synthesis starts is not synthesised.
  void synthesizeSpeechRequest(const SpeechRequest& request);
  void cancelSpeechRequest();

  const std::shared_ptr<RenderState>& renderState() const { return renderState_; }
  const platform::Logger& unitLog() const { return unitLog_; }

 private:
  NeuralSpeechAudioUnit(const Services& services, AudioFormat format);

  const platform::Logger unitLog_;
  const std::shared_ptr<RenderState> renderState_;
  const SynthesizeFunction synthesize_;
  std::vector<AudioFormat> outputBusses_;
  mutable std::mutex voicesMu_;
  std::vector<ProviderVoice> voices_;
  // Last, so that it goes first: its remaining work finishes while the rest
  // of the unit is still there.
  std::unique_ptr<platform::TaskQueue> synthQueue_;
};

}  // namespace quorrel
