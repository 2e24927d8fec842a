/*
 * Connects the host's speech requests with the synthesis and the render callback. A request is
 * parsed and given a new generation number on the caller's thread, then synthesised by a job on
 * the queue; the job publishes its stretches to the shared RenderState, from which the render
 * block takes them. The generation links the two sides: the job compares it to stop early, and
 * publishAudio receives it, so that a late stretch of an ended request is refused. Cancel, reset,
 * deallocation and destruction all go through RenderState::cancel.
 */
#include "Extension/provider/neural_speech_audio_unit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include "speech/ssml/ssml_parser.h"
#include "speech/text/text_units.h"

namespace quorrel {
namespace {

constexpr double kSampleRate = 24000;
constexpr const char* kSynthQueueLabel = "com.tanwhisk.quorrel.synth";

}  // namespace

std::string currentExceptionText() {
  try {
    // A bare throw rethrows the exception being handled; with none active it calls std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

ProviderVoice providerVoice(const NeuralVoice& voice) {
  return ProviderVoice{
      .name = std::string(voice.displayName),
      .identifier = std::string(voice.key),
      .primaryLanguages = {"en-US"},
      .supportedLanguages = {"en-US", "en-GB", "en-AU"},
      .gender = voice.gender,
      .version = "1.0.0",
      .voiceSize = 65000000,
  };
}

std::string resolveEngineVoice(std::string_view voiceIdentifier, std::string_view voiceName) {
  const std::string lowered = text::lower_case(text::valid_utf8(voiceIdentifier));
  for (const NeuralVoice& voice : kNeuralVoices) {
    // All three tests run for one voice before the next is tried, so a display name matching an
    // earlier voice beats an identifier naming a later one. The exact test uses the identifier as
    // given, the suffix test its lower-cased form.
    if (voiceIdentifier == voice.key || endsWithVoiceKey(lowered, voice.key) ||
        voiceName == voice.displayName) {
      return std::string(voice.engineName);
    }
  }
  return std::string(kDefaultNeuralVoice.engineName);
}

std::optional<AudioFormat> standardFormat(double sampleRate, uint32_t channels) {
  // Written as !(x > 0) so that NaN is refused too; isfinite takes care of infinity.
  if (!(sampleRate > 0) || !std::isfinite(sampleRate) || channels == 0) return std::nullopt;
  return AudioFormat{sampleRate, channels, false};
}

int32_t renderIntoBuffers(RenderState& state, uint32_t* actionFlags, uint32_t frameCount,
                          QuorrelAudioBufferList* outputData) {
  const auto complete = [actionFlags] {
    if (actionFlags != nullptr) *actionFlags = QUORREL_RENDER_ACTION_OFFLINE_COMPLETE;
  };
  // With nowhere to write, the request is reported complete, so that a host looping until that
  // flag stops.
  if (outputData == nullptr || outputData->mNumberBuffers == 0 ||
      outputData->mBuffers[0].mData == nullptr) {
    complete();
    return 0;
  }
  QuorrelAudioBuffer* buffers = outputData->mBuffers;
  QuorrelAudioBuffer& first = buffers[0];
  // Never more than the buffer holds, which also keeps the byte size of a
  // frame count in range.
  const uint32_t frames = std::min(frameCount, first.mDataByteSize / uint32_t{sizeof(float)});
  const RenderState::Rendered rendered =
      state.renderNext(std::span(static_cast<float*>(first.mData), frames));
  // The byte size tells what of the buffer is speech; silence fills the
  // rest of the frames.
  const uint32_t filled = frames * uint32_t{sizeof(float)};
  // On entry this field is the buffer's capacity, on return the length of the speech: 5 samples in
  // 8 frames report 20 bytes although 32 were filled.
  first.mDataByteSize = static_cast<uint32_t>(rendered.samples) * uint32_t{sizeof(float)};

  for (uint32_t i = 1; i < outputData->mNumberBuffers; ++i) {
    QuorrelAudioBuffer& other = buffers[i];
    if (other.mData == nullptr) continue;
    // The copy must come before the next line, which overwrites the capacity it is limited by.
    // Buffers sharing the first one's memory need no copy, and memmove allows for partial overlap.
    if (other.mData != first.mData) std::memmove(other.mData, first.mData, std::min(filled, other.mDataByteSize));
    other.mDataByteSize = std::min(first.mDataByteSize, other.mDataByteSize);
  }
  // complete() assigns the flags and the next line adds to them, so the order matters.
  if (rendered.finished) complete();
  if (rendered.unsynthesised && actionFlags != nullptr) *actionFlags |= QUORREL_RENDER_ACTION_NO_SYNTHESIS;
  return 0;
}

std::shared_ptr<NeuralSpeechAudioUnit> NeuralSpeechAudioUnit::create(
    const QuorrelComponentDescription& /*description*/, const Services& services, UnitError* error) {
  const std::optional<AudioFormat> format = services.makeFormat(kSampleRate, 1);
  if (!format) {
    if (error != nullptr) *error = UnitError{std::string(kErrorDomain), -1};
    return nullptr;
  }
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<NeuralSpeechAudioUnit>(new NeuralSpeechAudioUnit(services, *format));
}

NeuralSpeechAudioUnit::NeuralSpeechAudioUnit(const Services& services, AudioFormat format)
    : unitLog_("com.tanwhisk.quorrel.provider", "AudioUnit", services.logSink, *services.clock),
      renderState_(std::make_shared<RenderState>(services.longestRenderWait)),
      synthesize_(services.synthesize),
      outputBusses_{format},
      synthQueue_(services.makeQueue(kSynthQueueLabel)) {
  for (const NeuralVoice& voice : kNeuralVoices) voices_.push_back(providerVoice(voice));
}

// Cancelling comes before the members are destroyed: the queue goes first and waits for its job,
// which would otherwise synthesise the rest of its text.
NeuralSpeechAudioUnit::~NeuralSpeechAudioUnit() { renderState_->cancel(); }

std::vector<ProviderVoice> NeuralSpeechAudioUnit::speechVoices() const {
  std::lock_guard lock(voicesMu_);
  return voices_;
}

void NeuralSpeechAudioUnit::setSpeechVoices(std::vector<ProviderVoice> voices) {
  std::lock_guard lock(voicesMu_);
  voices_ = std::move(voices);
}

bool NeuralSpeechAudioUnit::allocateRenderResources(UnitError* /*error*/) { return true; }

void NeuralSpeechAudioUnit::deallocateRenderResources() { renderState_->cancel(); }

void NeuralSpeechAudioUnit::reset() { renderState_->cancel(); }

RenderBlock NeuralSpeechAudioUnit::internalRenderBlock() const {
  // Holds the render state, not the unit, so a block the host keeps after the unit is gone still
  // has something valid to read.
  return [state = renderState_](uint32_t* actionFlags, const QuorrelAudioTimeStamp*,
                                uint32_t frameCount, int64_t,
                                QuorrelAudioBufferList* outputData) -> int32_t {
    return renderIntoBuffers(*state, actionFlags, frameCount, outputData);
  };
}

void NeuralSpeechAudioUnit::synthesizeSpeechRequest(const SpeechRequest& request) {
  ParsedSpeechRequest parsed = SSMLParser::parse(request.ssmlRepresentation);
  std::string voice = resolveEngineVoice(request.voiceIdentifier, request.voiceName);
  const uint64_t generation = renderState_->beginNewRequest();
  unitLog_.notice("synthesizeSpeechRequest voiceID=%{public}@ resolved=%{public}@ chars=%d rate=%.2f",
                  request.voiceIdentifier, voice, text::count_graphemes(parsed.text),
                  parsed.rateMultiplier);

  // The job owns copies of what it uses and does not capture the unit. The generation was taken
  // before posting, so a newer request is noticed even while this job waits.
  synthQueue_->post([state = renderState_, log = unitLog_, synthesize = synthesize_,
                     voice = std::move(voice), text = std::move(parsed.text),
                     rate = parsed.rateMultiplier, generation] {
    const auto superseded = [&] { return state->generation() != generation; };
    if (superseded()) return;
    // What the render state took: its count and the RMS of it, summed in
    // order as rootMeanSquare does. A request that ends early (cancelled,
    // reset or superseded) logs what it delivered until then.
    size_t count = 0;
    double sumSquares = 0.0;
    // Set once the closing line is logged, so that further sink calls are refused and no second
    // closing line appears.
    bool ended = false;
    const auto endCancelled = [&] {
      ended = true;
      log.notice("synthesizeSpeechRequest cancelled voice=%{public}@ samples=%d", voice, count);
    };
    try {
      synthesize(voice, text, rate, superseded, [&](std::vector<float> samples, bool last, bool synthesised) {
        if (ended) return false;
        const size_t size = samples.size();
        // Summed before the samples are moved away, but kept apart until the render state accepts
        // them: {1, 2, 3} accepted and {4, 5} refused logs 3 samples.
        double squares = sumSquares;
        for (const float x : samples) squares += static_cast<double>(x) * static_cast<double>(x);
        if (!state->publishAudio(std::move(samples), generation, last, synthesised)) {
          endCancelled();
          return false;
        }
        count += size;
        sumSquares = squares;
        if (last) {
          ended = true;
          const float rms = count > 0 ? static_cast<float>(std::sqrt(sumSquares / static_cast<double>(count)))
                                      : 0.0f;
          log.notice("synthesizeSpeechRequest done voice=%{public}@ samples=%d rms=%.4f", voice, count, rms);
        }
        return true;
      });
      if (!ended) endCancelled();  // stopped before its last stretch
    } catch (...) {
      log.error("synthesizeSpeechRequest failed: %{public}@", currentExceptionText());
      // Without a final stretch the render block would go on giving silence and never flag the
      // end.
      state->publishAudio({}, generation, true);  // the request ends with what it has
    }
  });
}

void NeuralSpeechAudioUnit::cancelSpeechRequest() { renderState_->cancel(); }

}  // namespace quorrel
