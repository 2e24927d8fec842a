// Sound output in the manner of an audio engine with one player connected to
// it: buffers of 32-bit float samples are scheduled on the player and play
// back to back, in order, while the output runs and the player plays.
//
//   platform::AudioOutputFactory make = platform::systemAudioOutputFactory("Quorrel");
//   std::unique_ptr<platform::AudioOutput> output = make({24000.0, 1});
//   if (auto error = output->start()) report(*error);
//   output->player().scheduleBuffer(std::move(samples), [](const platform::BufferEnd& end) { ... });
//   if (!output->player().isPlaying()) output->player().play();
//
// Every buffer's completion runs exactly once, and says how the buffer
// ended:
// - played back: every sample of it has gone to the device and the device
//   has played past its last one (for a sound server: the server's playback
//   position, not a clock of ours, has passed it). A late start, a stalled
//   server or a stopped process only makes the report come later; a buffer
//   is never reported played back while part of it may still be lost.
// - dropped: a stop of the player or the output, or the output's end, threw
//   it away. Only the output's user causes these.
// - failed: the output could not play it: its stream failed, its device or
//   sound server went away, or a write failed. The end carries the reason.
//
// When the output fails, all of this happens as soon as it learns of the
// failure (for a sound server that goes away: when its connection closes,
// well within a second): its configuration-change handlers are called (so
// a user rebuilds before the next buffer); then every buffer scheduled and
// not played back completes failed, in order, with one reason; isRunning()
// and the player's isPlaying() are false from then on; and a buffer
// scheduled on it later completes failed at once, until a start() succeeds
// again. A start() of an output whose connection is gone fails with the
// reason, so the user makes a new output (the factory connects anew for
// each) for what comes next. Nothing of a failed output waits for audio
// that will not play. A server that stops answering but keeps its
// connection (a stopped process) has not failed: its buffers wait, and play
// when it goes on.
//
// Completions and configuration-change handlers run on a thread of the
// output with no lock of the output held, possibly before the call that
// caused them returns; they must not call back into the output.
//
// The outputs: PulseAudio (also served by PipeWire), a WAV file, and a null
// output that plays into nothing; tests use FakeAudio (testing/fake_audio.h). When
// no sound server answers, the system's outputs fail to start: nothing
// falls back to silence unnoticed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Non-interleaved 32-bit float samples at `sampleRate`.
struct AudioFormat {
  double sampleRate = 24000.0;
  uint32_t channels = 1;
};

// How a scheduled buffer ended (see the top of this file).
struct BufferEnd {
  enum class Kind { playedBack, dropped, failed };
  Kind kind = Kind::playedBack;
  std::string reason;  // why it failed; empty otherwise

  static BufferEnd playedBack() { return {Kind::playedBack, {}}; }
  static BufferEnd dropped() { return {Kind::dropped, {}}; }
  static BufferEnd failed(std::string why) { return {Kind::failed, std::move(why)}; }
  bool operator==(const BufferEnd&) const = default;
};

class AudioPlayer {
 public:
  using Completion = std::function<void(const BufferEnd&)>;
  virtual ~AudioPlayer() = default;

  // Queues `samples` (frames of the output's format) after the buffers
  // already scheduled; on a failed output, completes them failed at once.
  virtual void scheduleBuffer(std::vector<float> samples, Completion completion) = 0;
  // Plays the scheduled buffers and those scheduled later.
  virtual void play() = 0;
  // Stops at once and drops every scheduled buffer, reporting each as
  // dropped.
  virtual void stop() = 0;
  virtual bool isPlaying() const = 0;
};

// A registration; destroying it ends it (a call in progress finishes first).
class Observation {
 public:
  virtual ~Observation() = default;
};

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;

  virtual AudioPlayer& player() = 0;
  // Starts the output (again, after a stop or a failure); the reason when
  // it cannot.
  virtual std::optional<std::string> start() = 0;
  // Stops the output and its player, dropping the scheduled buffers.
  virtual void stop() = 0;
  // Started, not stopped since, and not failed.
  virtual bool isRunning() const = 0;
  // Calls `handler` whenever the output's configuration changes (its device
  // went away or changed) or the output fails; the output then needs to be
  // rebuilt.
  virtual std::unique_ptr<Observation> observeConfigurationChange(std::function<void()> handler) = 0;
};

// Makes a new output, with its player connected, for samples of `format`.
using AudioOutputFactory = std::function<std::unique_ptr<AudioOutput>(const AudioFormat& format)>;

// An output on the PulseAudio server at `server` (nothing: the user's
// default server), or nothing with the reason in `error` when no server
// answers within a few seconds.
std::unique_ptr<AudioOutput> connectPulseAudio(const AudioFormat& format,
                                               const std::string& clientName,
                                               const char* server, std::string& error);

// Connects an output for `format` to a sound server, or gives nothing with
// the reason in `error`.
using SoundServerConnector =
    std::function<std::unique_ptr<AudioOutput>(const AudioFormat& format, std::string& error)>;

// Outputs on the sound server that `connect` reaches, connecting anew for
// every output. When no server answers, the output made instead fails to
// start with the reason, so that its user reports it and asks again later.
AudioOutputFactory soundServerOutputFactory(SoundServerConnector connect);

// Outputs on the user's PulseAudio server (as soundServerOutputFactory).
AudioOutputFactory systemAudioOutputFactory(std::string clientName);

// Outputs that play every buffer at once into nothing.
AudioOutputFactory nullAudioOutputFactory();

// Outputs that play every buffer at once into the WAV file at `path`
// (32-bit float): the first start creates the file, replacing one that is
// there, and every output of the factory appends to it. The file is a
// complete WAV file after each buffer. A start fails when the file cannot
// be written or its format differs from the output's.
AudioOutputFactory wavFileOutputFactory(std::filesystem::path path);

// The registrations of one event, for implementations of AudioOutput.
class ObserverList {
 public:
  std::unique_ptr<Observation> add(std::function<void()> handler);
  // Calls every registered handler.
  void notify();
  size_t size() const;

 private:
  struct Slot;
  mutable std::mutex mu_;
  std::vector<std::weak_ptr<Slot>> slots_;
};

}  // namespace platform
