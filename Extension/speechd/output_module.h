// The speech-dispatcher output module protocol over the speech extension:
// lines from the server in, replies and events out.
//
//   auto module = OutputModule::create({queue, renderQueue, clock, output, load, openAudio, quit, log});
//   queue.post([&] { module->receive("INIT\n"); });     // "299-...", "299 OK LOADED SUCCESSFULLY"
//
// Commands: INIT loads the synthesizer; AUDIO chooses where audio goes
// (through the server, "705" events, or the platform's audio output on a
// PulseAudio server); SET takes the voice (a voice name, else a voice type),
// the rate (-100 to 100: a speaking rate of 2^(rate/100), 0.5 to 2 times,
// which the extension holds to 0.65-1.75 times, so that rates below about
// -62 and above about 81 sound as those ends), the volume (-100 to 100: a
// gain of (volume + 100) / 200 on the samples, silent at -100, the samples
// as the extension makes them at 100) and the punctuation mode (below), and
// accepts and ignores the rest (the engine cannot change the pitch); LIST
// VOICES lists the synthesizer's voices; SPEAK takes an SSML message, CHAR
// and KEY one line of text; STOP ends the message at once ("703 STOP"),
// also one whose pause is still to come: the server waits for that event
// alone (a "704 PAUSE" after its STOP, before or after "703 STOP", leaves
// it waiting forever); PAUSE ends the message once the sentence being
// spoken and the server's mark after it are out ("704 PAUSE"): the server
// stops its playback at the first of its marks that it gets after PAUSE
// and resumes the message from there. In the message's last sentence,
// after which the server put no mark, the server cannot pause (on "704
// PAUSE" or an END without a mark it waits forever and speaks nothing
// more): the message ends at once with "703 STOP", and the server, which
// keeps it as paused, speaks it again from its last mark on RESUME.
// LOGLEVEL is accepted; QUIT ends the module.
//
// Through the platform's output, the connection opened at AUDIO serves the
// messages until it fails or its configuration changes; the next message
// then connects anew. A message whose output fails (the sound server went
// away) ends at once with "703 STOP", which the server passes on to its
// client as a cancelled message, and one error line says why; so does a
// message for which no output starts. Nothing waits for audio that will
// not play.
//
// A message is spoken as its audio is rendered: "701 BEGIN" before the first
// audio, each index mark once the audio before it is out ("700"), "702 END"
// once the last has played (through the server, by the clock since the
// first audio; the module holds the message until then, so that a PAUSE
// that comes while it sounds finds it). Synthesis runs ahead of playback a stretch (speech_plan.h:
// a sentence, or a part of a long one) at a time: the first at once, each
// next one once the sound still to play (synthesised and not yet played)
// falls under the time its synthesis may take (and that of the ones after
// it which the sound of those before does not cover), judged from the
// synthesizer's recent pace (the slowest of the last few stretches it
// synthesised, per character, times a safety factor that covers a machine
// getting busy, and a margin; stretches a phrase cache served, which say
// nothing of its speed, are left out), kSynthesisLead at most.
// Through the server the sound played is known by the clock since the first
// audio alone; through the platform's output, by the buffers it reports
// played. The audio goes out at most about kLead ahead of playback, so that
// STOP ends the message at once and a pause comes at the end of the sentence
// being heard. Nothing of a message is asked for once it has ended, and a
// STOP seldom finds a stretch in synthesis, which the synthesizer would
// finish before the next message.
//
// Punctuation: the server names punctuation itself where it has symbol
// tables for the message's language, and then sends the mode "none"; where
// it has none (the language "c" of a C or POSIX locale, or one it does not
// know) it leaves the job to the module and sends the client's mode. The
// module then reads the punctuation of "some", "most" and "all" with the
// server's own English tables (punctuation.h), and under "c" that of
// "none" too, as the server reads English at "none" (emoji and signs such
// as "≠" named, other symbols such as "#" and "&" left out); "none" under
// another language speaks the text as it stands.
//
// Bad input never stops the module: a command out of order, an unknown one,
// a line over its limit or bad settings get a "3xx" reply and the module goes
// on serving. A message is never refused once the server has sent it: the
// server has started its speak queue by then and cannot take a refusal back.
// One that is not well-formed SSML is spoken as its text and marks
// (lenientDocument in speech_plan.h); one over its limits is cut to them and
// spoken so; CHAR and KEY of several lines speak them as one. Events never
// come between a command and its reply: those due while a command's lines
// are being read wait for its last reply.
//
// Every call and every callback runs on the module's queue; render calls
// run on a queue of their own, since they may wait for the synthesis.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Extension/speechd/punctuation.h"
#include "Extension/speechd/speech_plan.h"
#include "Extension/speechd/synthesizer.h"
#include "platform/audio_output.h"
#include "platform/log.h"
#include "platform/task_queue.h"
#include "platform/time.h"

namespace quorrel::speechd {

// Where the module's replies and events go, in order.
class ModuleOutput {
 public:
  virtual ~ModuleOutput() = default;
  virtual void write(std::string bytes) = 0;
  // Bytes written that the server has not taken yet.
  virtual size_t backlog() const = 0;
};

class OutputModule : public std::enable_shared_from_this<OutputModule> {
 public:
  static constexpr size_t kMostLineBytes = 1 << 20;
  static constexpr size_t kMostMessageBytes = 1 << 20;
  // Frames per render call: 100 ms, one "705" event each.
  static constexpr size_t kRenderFrames = 2400;
  // How far the audio that goes out runs ahead of playback.
  static constexpr platform::Duration kLead = platform::seconds(1.0);
  // The most sound still to play at which the next stretch is asked for,
  // however slow the synthesis; also how much synthesised audio may wait to
  // go out.
  static constexpr platform::Duration kSynthesisLead = platform::seconds(30.0);
  // Output the server has not taken yet beyond which no more audio is made.
  static constexpr size_t kMostBacklog = 256 << 10;

  // Opens the platform's audio output on a PulseAudio server (nothing for
  // the user's), or says why it cannot.
  using AudioOpener = std::function<std::unique_ptr<platform::AudioOutput>(
      const std::optional<std::string>& server, std::string& error)>;

  struct Services {
    platform::TaskQueue& queue;        // serial: every call and callback runs here
    platform::TaskQueue& renderQueue;  // serial: the render calls
    const platform::Clock& clock;
    ModuleOutput& output;
    SynthesizerLoader loadSynthesizer;
    AudioOpener openAudio;
    std::function<void()> quit;  // after QUIT's reply
    platform::Logger log;
    // The symbol tables for punctuation the server leaves to the module,
    // loaded when a message first needs them; nothing reads none.
    std::function<base::Expected<Punctuation, std::string>()> loadPunctuation = {};
  };

  static std::shared_ptr<OutputModule> create(Services services);
  ~OutputModule();

  // Bytes the server sent, any part of a line or many lines.
  void receive(std::string_view bytes);
  // The server is gone: the message in progress ends without events.
  void close();

 private:
  enum class Block { none, audio, set, loglevel, message };
  enum class Method { none, server, local };
  struct Speech;

  explicit OutputModule(Services services);

  void line(std::string text, bool overlong);
  void command(const std::string& text);
  void blockLine(std::string text, bool overlong);
  void finishBlock();
  void startBlock(Block block, std::string kind, const char* reply);

  void init();
  std::string audioSettings(const std::vector<std::pair<std::string, std::string>>& settings);
  bool applySettings(const std::vector<std::pair<std::string, std::string>>& settings);
  void listVoices();
  std::string message(const std::string& body);

  // Writes a reply at once.
  void reply(std::string text);
  // Writes an event, or keeps it until the command being read has replied.
  void event(std::string text);

  const Voice& chosenVoice() const;
  double rateMultiplier() const;
  // How the text of a SPEAK message is read: its punctuation read out where
  // the server left that to the module.
  TextReader textReader();

  void speak(SpeechPlan plan);
  // Asks for the next render call, unless one is on its way or enough is
  // synthesised; then, through the server, wakes when the sound to play has
  // shrunk to the next stretch's lead.
  void synthesize();
  // The sound still to play, in samples, at which stretch `stretch` of the
  // message being spoken is to be asked for.
  int64_t leadSamples(size_t stretch);
  // The characters of the text of stretch `stretch` (1 at least).
  size_t charactersOf(size_t stretch);
  void rendered(uint64_t id, std::vector<float> samples, const Rendered& r);
  // Sends what is synthesised as far as the output takes it.
  void send();
  // A buffer of message `id` ended: played back, dropped or failed.
  void played(uint64_t id, size_t samples, const platform::BufferEnd& end);
  void pause();
  // Ends the message with the stretch `stretch`, which is synthesised and
  // not the last: "704 PAUSE" after it and its marks.
  void cutAfter(size_t stretch);
  // No more synthesis: `lastEvent` is due after the audio synthesised.
  void finishSynthesis(const char* lastEvent);
  void emitDue();
  // Through the server, "702 END" waits until the clock says the message's
  // sound has played: the server reads what the module writes only as fast
  // as its playback queue takes audio, and a PAUSE it sends before it has
  // read an END it took for a message still speaking finds the module done,
  // gets no "704 PAUSE" and leaves the server speaking nothing more, for
  // every client. Whether it waits (and a wake is set for then).
  bool holdEndUntilPlayed();
  void begin();
  // Samples out and not yet played.
  int64_t ahead() const;
  // Ends the message in progress with `event` ("703 STOP", "704 PAUSE") or
  // none; `why` for the log.
  void stopSpeaking(const char* event, const char* why);

  // The platform's output, running, for a message: the one in use, or a new
  // connection when it failed, changed or does not start; the reason when
  // none starts.
  std::optional<std::string> startLocalOutput();
  void useLocalOutput(std::unique_ptr<platform::AudioOutput> output);
  void closeLocalOutput();
  // The output of `generation` changed or failed: it is not used again, and
  // the message it plays ends when it no longer runs.
  void localOutputChanged(uint64_t generation);
  // The output failed while a message played on it: the message ends.
  void localOutputFailed(const std::string& reason);

  Services services_;
  std::shared_ptr<Synthesizer> synthesizer_;
  Method method_ = Method::none;
  std::optional<std::string> pulseServer_;  // the server AUDIO named; nothing for the user's
  std::unique_ptr<platform::AudioOutput> localOutput_;
  std::unique_ptr<platform::Observation> localOutputObservation_;  // of localOutput_
  uint64_t localOutputGeneration_ = 0;                             // localOutput_'s, counted from 1
  bool localOutputStale_ = false;  // it changed: the next message connects anew

  // Input.
  std::string partial_;
  bool overlong_ = false;
  Block block_ = Block::none;
  std::string blockKind_;  // SPEAK, CHAR, KEY, SOUND_ICON
  std::string body_;
  size_t bodyLines_ = 0;
  bool bodyTooLong_ = false;
  bool bodyLineTooLong_ = false;
  std::string heldEvents_;

  // Settings.
  int rate_ = 0;
  int volume_ = 100;
  PunctuationLevel punctuation_ = PunctuationLevel::none;
  std::optional<std::string> language_;           // lower case
  std::optional<Punctuation> punctuationTables_;  // loaded on first use
  bool punctuationLoaded_ = false;                // tried, whatever came of it
  std::optional<std::string> voiceType_;
  std::optional<std::string> synthesisVoice_;

  // Speech.
  std::unique_ptr<Speech> speech_;  // the message being spoken
  uint64_t lastSpeech_ = 0;
  // The message whose render calls may go on (0: none), read on the render
  // queue.
  std::shared_ptr<std::atomic<uint64_t>> current_ = std::make_shared<std::atomic<uint64_t>>(0);
  // The next send, while the output is ahead or full; or, through the
  // server, the next request of synthesis once all audio is out.
  platform::ScheduledHandle wake_;
  // How long the last few stretches synthesised took to synthesise and
  // sound, in seconds per character, the newest last, across messages.
  struct Pace {
    double synthesis;
    double sound;
  };
  std::deque<Pace> paces_;
  // A request has not delivered its last audio (it is in synthesis, or was
  // cancelled there): the synthesizer finishes it before the next one, whose
  // time then tells nothing of its speed.
  bool requestUnfinished_ = false;
};

}  // namespace quorrel::speechd
