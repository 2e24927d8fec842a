// The application's in-process speech service: loads the neural engine once,
// turns a voice identifier and a text or SSML request into levelled samples
// through the phrase caches, and plays them on its own audio output.
//
//   DirectNeuralSpeaker& speaker = DirectNeuralSpeaker::shared();
//   speaker.prewarmAsync();
//   speaker.speak("com.tanwhisk.quorrel.provider.tovin", "Pardon me! New mail.", false);
//   SynthesisResult r = speaker.synthesizeSamples("tovin", "<speak>Hello</speak>");
//
// Interrupting requests (previews) stop what is playing and supersede every
// earlier interrupting request; non-interrupting ones (alerts) play in the
// order spoken, one at a time, and their synthesis runs at most about
// kAlertLead ahead of playback: a burst of alerts waits as text, not as
// audio. An alert is synthesised only once the output has started for it:
// while the output cannot start (no sound server), alerts are passed over
// unsynthesised, each trying the output again, and the failure is logged
// once for each cause in a row ("AVAudioEngine start failed: <reason>").
// A phrase is scheduled in buffers of at most kLongestBuffer, and the lead
// counts what is still to play as each of them plays back: the next long
// alert is synthesised while a long one plays.
// Each phrase played logs "DirectPlay started", then "DirectPlay finished"
// once its last sample has played, or one error line "DirectPlay failed"
// with the reason when the output lost it (a sound server gone away, a
// failed stream, a rebuilt output); the next phrase then plays on a new
// output. Control characters are read as spaces, and a text with nothing
// to say is passed over (hasSomethingToSay).
// The phrase cache in memory holds at most 16 MiB, and no phrase
// over 50 s. Synthesis runs on `synthQueue`, playback on `playbackQueue`,
// which owns all playback state. Everything the service uses comes in
// through Services; tests pass virtual queues, a fake engine and fake
// audio.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "App/speech/speech_service.h"
#include "platform/audio_output.h"
#include "platform/log.h"
#include "platform/task_queue.h"
#include "speech/core/engine_api.h"
#include "speech/core/phrase_engine.h"

namespace quorrel {

// One synthesis: the engine voice used, the samples (mono, 24000 Hz,
// levelled, at the request's rate), their RMS, and whether they came from a
// cache.
struct SynthesisResult {
  std::string voice;
  std::vector<float> samples;
  float rms = 0.0f;
  bool cached = false;
};

class DirectNeuralSpeaker final : public SpeechService,
                                  public std::enable_shared_from_this<DirectNeuralSpeaker> {
 public:
  // The services it runs on. The queues must outlive the speaker.
  struct Services {
    platform::TaskQueue& synthQueue;     // serial
    platform::TaskQueue& playbackQueue;  // serial
    platform::TaskQueue& utilityQueue;   // background work (warm-up)
    const platform::Clock& clock;
    platform::AudioOutputFactory makeAudioOutput;
    EngineApi engine;
    std::optional<std::filesystem::path> installPrefix;    // where the model directories are
    std::optional<std::filesystem::path> cachesDirectory;  // the user's caches folder
    std::shared_ptr<platform::LogSink> logSink;
  };

  static std::shared_ptr<DirectNeuralSpeaker> create(Services services);

  // How much audio scheduled and not yet played back holds the synthesis
  // of the next alert back.
  static constexpr platform::Duration kAlertLead = platform::seconds(30.0);
  // The longest buffer a phrase is scheduled in: the lead counts down as
  // each one plays back.
  static constexpr platform::Duration kLongestBuffer = platform::seconds(2.0);

  // The process's speaker on the real services: the engine, the user's sound
  // server, the caches folder of the environment and the install prefix of
  // the running program. Made on first use, never destroyed.
  static DirectNeuralSpeaker& shared();

  // The engine voice name for a voice key, voice identifier or display
  // name; "Arvelle" for anything else.
  static std::string voiceShortName(std::string_view voiceID);

  void prewarmAsync() override;
  void speak(const std::string& voiceID, const std::string& text, bool interrupt) override;
  void stop() override;
  std::optional<std::string> modelDirectoryPath() override;

  // Synchronous; callable from any thread. No samples when the text has
  // nothing to say.
  SynthesisResult synthesizeSamples(const std::string& voiceID, const std::string& text);

  // Whether `text` (plain text or SSML) has something to say: the speaker
  // passes over, unsaid and unreported, every text that has not (blank,
  // white space and control characters, markup around nothing).
  static bool hasSomethingToSay(std::string_view text);

  DirectNeuralSpeaker(const DirectNeuralSpeaker&) = delete;
  DirectNeuralSpeaker& operator=(const DirectNeuralSpeaker&) = delete;

 private:
  explicit DirectNeuralSpeaker(Services services);

  bool generationIs(int64_t generation);

  // A synthesis for the output: the samples at the request's rate, in
  // buffers of at most kLongestBuffer; none when there is nothing to say.
  // Callable from any thread.
  struct PhraseBuffers {
    std::string voice;
    std::vector<std::vector<float>> buffers;
    size_t samples = 0;  // in all
    float rms = 0.0f;
  };
  PhraseBuffers synthesizeBuffers(const std::string& voiceID, const std::string& text);

  // Alerts: starts the synthesis of the next waiting alert unless one is
  // under way or playback is kAlertLead ahead. From any thread.
  void feedAlertSynthesis();
  void alertSynthesisDone();

  // Playback: on playbackQueue only (checked in debug builds).
  void stopPlaybackOnPlaybackQueue();
  // Schedules the phrase's buffers after those in flight.
  void playOnPlaybackQueue(PhraseBuffers phrase);
  // A phrase on the output, shared by the completions of its buffers.
  struct PhraseOnOutput {
    std::string voiceName;
    size_t buffersLeft = 0;  // not yet ended
    bool cutShort = false;   // a buffer of it failed or was dropped (logged)
  };
  void bufferEndedOnPlaybackQueue(uint64_t session, PhraseOnOutput& phrase, const platform::BufferEnd& end);
  // Stops the output 3 s from now unless a buffer comes first.
  void armIdleStopOnPlaybackQueue();
  // The running output's player, starting or making the output as needed;
  // null when it cannot start (logged once for each cause in a row).
  platform::AudioPlayer* ensureAudioEngineRunningOnPlaybackQueue();
  void teardownEngineOnPlaybackQueue();

  const platform::Logger log_;
  const double sampleRate_ = 24000;
  const platform::AudioFormat format24k_{24000.0, 1};
  const std::optional<std::filesystem::path> installPrefix_;
  const platform::AudioOutputFactory makeAudioOutput_;

  // The engine handle and the phrase caches, behind one lock.
  PhraseEngine phraseEngine_;

  platform::TaskQueue& synthQueue_;
  platform::TaskQueue& playbackQueue_;
  platform::TaskQueue& utilityQueue_;

  std::mutex genLock_;
  int64_t currentGeneration_ = 0;  // guarded by genLock_

  struct WaitingAlert {
    std::string voiceID;
    std::string text;
  };
  std::mutex alertLock_;
  std::deque<WaitingAlert> waitingAlerts_;  // guarded by alertLock_
  bool alertInSynthesis_ = false;           // guarded by alertLock_
  size_t samplesAhead_ = 0;  // scheduled, not yet played back; guarded by alertLock_

  // Owned by playbackQueue.
  std::unique_ptr<platform::AudioOutput> audioEngine_;
  platform::AudioPlayer* playerNode_ = nullptr;  // audioEngine_'s player
  std::unique_ptr<platform::Observation> configObserver_;
  bool engineNeedsRebuild_ = false;
  std::optional<std::string> lastStartFailure_;  // since the last start that succeeded
  uint64_t playbackSessionID_ = 0;  // raised by every stop; compared only for equality
  int64_t inFlightBuffers_ = 0;          // buffers, not phrases
  std::deque<size_t> scheduledSamples_;  // of the buffers in flight, oldest first
  platform::ScheduledHandle idleStopWorkItem_;
};

}  // namespace quorrel
