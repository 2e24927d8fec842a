#include "App/speech/direct_neural_speaker.h"

#include <algorithm>
#include <span>

#include "base/utf8.h"
#include "platform/confinement.h"
#include "platform/paths.h"
#include "platform/queues.h"
#include "speech/bundle/install_layout.h"
#include "speech/bundle/voices.h"
#include "speech/core/sample_processing.h"
#include "speech/ssml/ssml_parser.h"
#include "speech/text/text_units.h"

namespace quorrel {
namespace {
namespace fs = std::filesystem;

constexpr auto kIdleStopDelay = platform::seconds(3.0);

// Control characters other than white space: the engine reads none of
// them, and a NUL would end the text handed to it.
bool isControlCharacter(char32_t c) {
  return (c < 0x20 || (c >= 0x7F && c <= 0x9F)) && !text::is_white_space(c);
}

// `text` as it is spoken: valid UTF-8, its control characters read as
// spaces, trimmed. Empty when there is nothing to say.
std::string spokenText(std::string_view text) {
  const std::string valid = text::valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    char32_t c = 0;
    const size_t n = std::max<size_t>(1, base::utf8::decode(valid, i, &c));
    if (isControlCharacter(c)) {
      out.push_back(' ');
    } else {
      out.append(valid, i, n);
    }
    i += n;
  }
  return std::string(text::trim(out));
}

// What a request (plain text or SSML) asks to be said: the text as it is
// spoken, and its rate. Markup is read as it stands (a control character
// makes a document not well-formed).
ParsedSpeechRequest spokenRequest(std::string_view text) {
  ParsedSpeechRequest request = SSMLParser::parse(text);
  request.text = spokenText(request.text);
  return request;
}

// `samples` cut into buffers of at most `longest` samples, in order.
std::vector<std::vector<float>> buffersOf(std::span<const float> samples, size_t longest) {
  std::vector<std::vector<float>> buffers;
  buffers.reserve((samples.size() + longest - 1) / longest);
  for (size_t at = 0; at < samples.size(); at += longest) {
    const std::span<const float> piece = samples.subspan(at, std::min(longest, samples.size() - at));
    buffers.emplace_back(piece.begin(), piece.end());
  }
  return buffers;
}

// A host's cache limits with a quarter of its memory cache: most alerts are
// said once, and a phrase said again comes from the disk cache at the cost
// of one file read.
PhraseCacheLimits applicationCacheLimits() {
  PhraseCacheLimits limits = hostCacheLimits();
  limits.maxMemoryCacheBytes = 16 << 20;
  return limits;
}

// The model directory of an install prefix, when there is a prefix.
std::optional<std::string> installedModelDirectory(const std::optional<fs::path>& prefix) {
  return prefix ? install::applicationModelDirectory(*prefix) : std::nullopt;
}

}  // namespace

DirectNeuralSpeaker::DirectNeuralSpeaker(Services services)
    : log_("com.tanwhisk.quorrel", "DirectSpeech", services.logSink, services.clock),
      installPrefix_(std::move(services.installPrefix)),
      makeAudioOutput_(std::move(services.makeAudioOutput)),
      phraseEngine_(std::move(services.engine),
                    [prefix = installPrefix_] { return installedModelDirectory(prefix); },
                    PhraseCache(phraseCacheFolder(std::move(services.cachesDirectory),
                                                  "com.tanwhisk.quorrel/phrases"),
                                services.clock, applicationCacheLimits()),
                    log_,
                    {"Missing bundled kelvane-31m-en resources",
                     "DirectEngine loaded Kelvane-31m-en cleanly from %{public}@",
                     "DirectEngine kelvane_ausp_create failed: %{public}@"}),
      synthQueue_(services.synthQueue),
      playbackQueue_(services.playbackQueue),
      utilityQueue_(services.utilityQueue) {}

std::shared_ptr<DirectNeuralSpeaker> DirectNeuralSpeaker::create(Services services) {
  return std::shared_ptr<DirectNeuralSpeaker>(new DirectNeuralSpeaker(std::move(services)));
}

DirectNeuralSpeaker& DirectNeuralSpeaker::shared() {
  // Like the queues it runs on, it is never destroyed (and its owner stays
  // reachable, so that leak checkers see it is kept on purpose).
  static std::shared_ptr<DirectNeuralSpeaker>* const owner = [] {
    auto* synth = new platform::SerialQueue("com.tanwhisk.quorrel.direct.synth");
    auto* playback = new platform::SerialQueue("com.tanwhisk.quorrel.direct.playback");
    const std::optional<fs::path> exe = platform::executablePath();
    return new std::shared_ptr<DirectNeuralSpeaker>(create({
        *synth,
        *playback,
        platform::backgroundQueue(),
        platform::systemClock(),
        platform::systemAudioOutputFactory("Quorrel"),
        kelvaneEngineApi(),
        exe ? std::optional(install::prefixOfProgram(*exe)) : std::nullopt,
        platform::UserDirs::fromEnvironment().cache,
        platform::stderrLogSink(),
    }));
  }();
  return **owner;
}

std::string DirectNeuralSpeaker::voiceShortName(std::string_view voiceID) {
  const std::string v = text::lower_case(text::valid_trimmed(voiceID));
  for (const NeuralVoice& voice : kNeuralVoices) {
    const std::string key(voice.key);
    if (v == key || endsWithVoiceKey(v, key) || v == key + " (neural)") {
      return std::string(voice.engineName);
    }
  }
  return std::string(kDefaultNeuralVoice.engineName);
}

std::optional<std::string> DirectNeuralSpeaker::modelDirectoryPath() {
  return installedModelDirectory(installPrefix_);
}

void DirectNeuralSpeaker::prewarmAsync() {
  utilityQueue_.post([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (self && self->phraseEngine_.warmUp()) self->log_.notice("DirectEngine ready (kelvane-31m-en)");
  });
}

SynthesisResult DirectNeuralSpeaker::synthesizeSamples(const std::string& voiceID,
                                                       const std::string& text) {
  SynthesisResult result;
  result.voice = voiceShortName(voiceID);
  const ParsedSpeechRequest request = spokenRequest(text);
  const std::string& phraseText = request.text;
  if (phraseText.empty()) return result;

  const PhraseEngine::Phrase phrase = phraseEngine_.phrase(result.voice, phraseText);
  // The rate change and the RMS run outside the engine lock.
  result.samples = resampleRate(*phrase.samples, request.rateMultiplier);
  result.rms = rootMeanSquare(result.samples);
  result.cached = phrase.cached();
  return result;
}

DirectNeuralSpeaker::PhraseBuffers DirectNeuralSpeaker::synthesizeBuffers(const std::string& voiceID,
                                                                          const std::string& text) {
  PhraseBuffers result;
  result.voice = voiceShortName(voiceID);
  const ParsedSpeechRequest request = spokenRequest(text);
  if (request.text.empty()) return result;

  const PhraseEngine::Phrase phrase = phraseEngine_.phrase(result.voice, request.text);
  const auto longest = static_cast<size_t>(kLongestBuffer.count() * sampleRate_);
  // The buffers are the one copy of the samples made for the output, as
  // synthesizeSamples makes one.
  if (request.rateMultiplier == 1.0f) {
    result.samples = phrase.samples->size();
    result.rms = rootMeanSquare(*phrase.samples);
    result.buffers = buffersOf(*phrase.samples, longest);
    return result;
  }
  std::vector<float> samples = resampleRate(*phrase.samples, request.rateMultiplier);
  result.samples = samples.size();
  result.rms = rootMeanSquare(samples);
  if (samples.size() <= longest) {
    if (!samples.empty()) result.buffers.push_back(std::move(samples));
  } else {
    result.buffers = buffersOf(samples, longest);
  }
  return result;
}

bool DirectNeuralSpeaker::hasSomethingToSay(std::string_view text) {
  return !spokenRequest(text).text.empty();
}

bool DirectNeuralSpeaker::generationIs(int64_t generation) {
  std::lock_guard lock(genLock_);
  return currentGeneration_ == generation;
}

void DirectNeuralSpeaker::speak(const std::string& voiceID, const std::string& text, bool interrupt) {
  // Not even an interruption for a text with nothing to say.
  if (!hasSomethingToSay(text)) return;
  std::string phrase = text::valid_trimmed(text);
  int64_t generation;
  {
    std::lock_guard lock(genLock_);
    generation = currentGeneration_;
    if (interrupt) currentGeneration_ = ++generation;
  }
  // Alerts wait as text until their synthesis may run (feedAlertSynthesis).
  if (!interrupt) {
    {
      std::lock_guard lock(alertLock_);
      waitingAlerts_.push_back({voiceID, std::move(phrase)});
    }
    return feedAlertSynthesis();
  }
  const std::weak_ptr<DirectNeuralSpeaker> weak = weak_from_this();
  if (interrupt) {
    playbackQueue_.post([weak] {
      if (const auto self = weak.lock()) self->stopPlaybackOnPlaybackQueue();
    });
  }
  // Interrupting requests are dropped as soon as a later interrupting
  // request or a stop has moved the generation on: before synthesis, after
  // it, and before playback. Alerts always play.
  synthQueue_.post([weak, interrupt, generation, voiceID, phrase = std::move(phrase)] {
    const auto self = weak.lock();
    if (!self || (interrupt && !self->generationIs(generation))) return;
    PhraseBuffers result = self->synthesizeBuffers(voiceID, phrase);
    if (result.buffers.empty()) return;
    if (interrupt && !self->generationIs(generation)) return;
    self->playbackQueue_.post([weak, interrupt, generation, result = std::move(result)]() mutable {
      const auto self = weak.lock();
      if (!self || (interrupt && !self->generationIs(generation))) return;
      self->playOnPlaybackQueue(std::move(result));
    });
  });
}

// Alerts play in order, one at a time: the next one's synthesis
// starts once the last one is scheduled and less than kAlertLead of audio
// is waiting to be played back. An alert is synthesised only once the
// output that is to play it has started: one that cannot be played is
// passed over as text, and the next one tries the output again.
void DirectNeuralSpeaker::feedAlertSynthesis() {
  WaitingAlert next;
  {
    std::lock_guard lock(alertLock_);
    const auto lead = static_cast<size_t>(kAlertLead.count() * sampleRate_);
    if (alertInSynthesis_ || waitingAlerts_.empty() || samplesAhead_ >= lead) return;
    alertInSynthesis_ = true;
    next = std::move(waitingAlerts_.front());
    waitingAlerts_.pop_front();
  }
  playbackQueue_.post([weak = weak_from_this(), next = std::move(next)]() mutable {
    const auto self = weak.lock();
    if (!self) return;
    if (self->ensureAudioEngineRunningOnPlaybackQueue() == nullptr) return self->alertSynthesisDone();
    self->synthQueue_.post([weak, next = std::move(next)] {
      const auto self = weak.lock();
      if (!self) return;
      PhraseBuffers result = self->synthesizeBuffers(next.voiceID, next.text);
      self->playbackQueue_.post([weak, result = std::move(result)]() mutable {
        const auto self = weak.lock();
        if (!self) return;
        if (result.buffers.empty()) {
          // Nothing to play on the output started for it.
          if (self->inFlightBuffers_ == 0) self->armIdleStopOnPlaybackQueue();
        } else {
          self->playOnPlaybackQueue(std::move(result));
        }
        self->alertSynthesisDone();
      });
    });
  });
}

void DirectNeuralSpeaker::alertSynthesisDone() {
  {
    std::lock_guard lock(alertLock_);
    alertInSynthesis_ = false;
  }
  feedAlertSynthesis();
}

void DirectNeuralSpeaker::stop() {
  {
    std::lock_guard lock(genLock_);
    ++currentGeneration_;
  }
  playbackQueue_.post([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->stopPlaybackOnPlaybackQueue();
  });
}

// Playback

void DirectNeuralSpeaker::stopPlaybackOnPlaybackQueue() {
  platform::checkOnQueue(playbackQueue_);
  if (idleStopWorkItem_) {
    idleStopWorkItem_->cancel();
    idleStopWorkItem_.reset();
  }
  ++playbackSessionID_;
  inFlightBuffers_ = 0;
  if (playerNode_ != nullptr) playerNode_->stop();
  scheduledSamples_.clear();
  {
    std::lock_guard lock(alertLock_);
    samplesAhead_ = 0;
  }
  feedAlertSynthesis();
}

void DirectNeuralSpeaker::playOnPlaybackQueue(PhraseBuffers phrase) {
  platform::checkOnQueue(playbackQueue_);
  if (idleStopWorkItem_) {
    idleStopWorkItem_->cancel();
    idleStopWorkItem_.reset();
  }
  platform::AudioPlayer* player = ensureAudioEngineRunningOnPlaybackQueue();
  if (player == nullptr) return;

  log_.notice("DirectPlay started voice=%{public}@ samples=%d rms=%.4f duration_s=%.2f rate=24000Hz",
              phrase.voice, phrase.samples, phrase.rms, static_cast<double>(phrase.samples) / sampleRate_);
  const uint64_t session = playbackSessionID_;
  const auto onOutput =
      std::make_shared<PhraseOnOutput>(PhraseOnOutput{phrase.voice, phrase.buffers.size(), false});
  for (std::vector<float>& buffer : phrase.buffers) {
    ++inFlightBuffers_;
    scheduledSamples_.push_back(buffer.size());
    {
      std::lock_guard lock(alertLock_);
      samplesAhead_ += buffer.size();
    }
    // The player reports on a thread of its own; the report hops onto the
    // playback queue.
    player->scheduleBuffer(std::move(buffer), [weak = weak_from_this(), &queue = playbackQueue_, session,
                                               onOutput](const platform::BufferEnd& end) {
      if (weak.expired()) return;
      queue.post([weak, session, onOutput, end] {
        if (const auto self = weak.lock()) self->bufferEndedOnPlaybackQueue(session, *onOutput, end);
      });
    });
  }
  if (!player->isPlaying()) player->play();
}

void DirectNeuralSpeaker::bufferEndedOnPlaybackQueue(uint64_t session, PhraseOnOutput& phrase,
                                                     const platform::BufferEnd& end) {
  platform::checkOnQueue(playbackQueue_);
  if (session != playbackSessionID_) return;  // stopped since it was scheduled
  if (!scheduledSamples_.empty()) {
    {
      std::lock_guard lock(alertLock_);
      samplesAhead_ -= std::min(samplesAhead_, scheduledSamples_.front());
    }
    scheduledSamples_.pop_front();
    feedAlertSynthesis();
  }
  phrase.buffersLeft -= std::min<size_t>(phrase.buffersLeft, 1);
  // One line for the phrase: its end once its last buffer has played
  // back, or its loss as soon as one of its buffers is lost (the buffers
  // after it go too).
  using Kind = platform::BufferEnd::Kind;
  if (!phrase.cutShort) {
    switch (end.kind) {
      case Kind::playedBack:
        if (phrase.buffersLeft == 0) log_.notice("DirectPlay finished voice=%{public}@", phrase.voiceName);
        break;
      case Kind::failed:
        phrase.cutShort = true;
        log_.error("DirectPlay failed voice=%{public}@: %{public}@", phrase.voiceName, end.reason);
        break;
      case Kind::dropped:  // within a session only by a rebuild of the output
        phrase.cutShort = true;
        log_.error("DirectPlay failed voice=%{public}@: %{public}@", phrase.voiceName,
                   "the audio output changed");
        break;
    }
  }
  inFlightBuffers_ = std::max<int64_t>(0, inFlightBuffers_ - 1);
  if (inFlightBuffers_ == 0) armIdleStopOnPlaybackQueue();
}

void DirectNeuralSpeaker::armIdleStopOnPlaybackQueue() {
  platform::checkOnQueue(playbackQueue_);
  idleStopWorkItem_ = playbackQueue_.postAfter(kIdleStopDelay, [weak = weak_from_this()] {
    const auto self = weak.lock();
    if (self && self->inFlightBuffers_ == 0 && self->audioEngine_) self->audioEngine_->stop();
  });
}

platform::AudioPlayer* DirectNeuralSpeaker::ensureAudioEngineRunningOnPlaybackQueue() {
  platform::checkOnQueue(playbackQueue_);
  if (audioEngine_) {
    if (playerNode_ == nullptr || engineNeedsRebuild_) {
      teardownEngineOnPlaybackQueue();
    } else {
      if (!audioEngine_->isRunning()) {
        if (const std::optional<std::string> error = audioEngine_->start()) {
          log_.error("AVAudioEngine restart failed: %{public}@; rebuilding", *error);
          teardownEngineOnPlaybackQueue();
        }
      }
      if (audioEngine_ && playerNode_ != nullptr && audioEngine_->isRunning()) return playerNode_;
    }
  }

  std::unique_ptr<platform::AudioOutput> engine = makeAudioOutput_(format24k_);
  std::unique_ptr<platform::Observation> observer = engine->observeConfigurationChange(
      [weak = weak_from_this(), &queue = playbackQueue_] {
        if (weak.expired()) return;
        queue.post([weak] {
          if (const auto self = weak.lock()) self->engineNeedsRebuild_ = true;
        });
      });
  if (std::optional<std::string> error = engine->start()) {
    // Said once while the cause lasts, not for every phrase it holds back.
    if (error != lastStartFailure_) log_.error("AVAudioEngine start failed: %{public}@", *error);
    lastStartFailure_ = std::move(error);
    return nullptr;  // the observer and the new engine go
  }
  lastStartFailure_.reset();
  configObserver_ = std::move(observer);
  audioEngine_ = std::move(engine);
  playerNode_ = &audioEngine_->player();
  engineNeedsRebuild_ = false;
  return playerNode_;
}

void DirectNeuralSpeaker::teardownEngineOnPlaybackQueue() {
  platform::checkOnQueue(playbackQueue_);
  configObserver_.reset();
  if (playerNode_ != nullptr) playerNode_->stop();
  if (audioEngine_) audioEngine_->stop();
  playerNode_ = nullptr;
  audioEngine_.reset();
  engineNeedsRebuild_ = false;
}

}  // namespace quorrel
