#include "Extension/speechd/output_module.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <deque>

#include "Extension/speechd/server_audio.h"
#include "base/strings.h"

namespace quorrel::speechd {
namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

constexpr char kUnknownCommand[] = "300 ERR UNKNOWN COMMAND\n";
constexpr char kNotInitialized[] = "301 ERR NOT INITIALIZED\n";
constexpr char kAlreadyInitialized[] = "302 ERR ALREADY INITIALIZED\n";
constexpr char kAlreadySpeaking[] = "303 ERR ALREADY SPEAKING\n";
constexpr char kLineTooLong[] = "304 ERR LINE TOO LONG\n";
constexpr char kMessageTooLong[] = "304 ERR MESSAGE TOO LONG\n";
constexpr char kBadSettings[] = "306 ERR BAD SETTINGS\n";
constexpr char kEnd[] = "702 END\n";
// How soon a module held back by a full output looks again.
constexpr platform::Duration kBacklogWait = platform::seconds(0.05);
constexpr int64_t kLeadSamples = static_cast<int64_t>(OutputModule::kLead.count() * Synthesizer::kSampleRate);
constexpr int64_t kSynthesisLeadSamples =
    static_cast<int64_t>(OutputModule::kSynthesisLead.count() * Synthesizer::kSampleRate);
// The next stretch is asked for once the sound still to play lasts no longer
// than its synthesis, and that of the stretches after it that their own
// sound will not cover (a short sentence before a long one), judged from
// the last kPacesKept stretches the engine synthesised (not those a phrase
// cache served): the slowest synthesis and the least sound per character;
// the next stretch's synthesis kSynthesisSafety times over (the machine may
// get busy while it is synthesised: two busy programs on a module's two
// cores make it take 2.2 times as long), those after it kChainSafety times
// (their pace is measured again before they are asked for); and
// kSynthesisMargin (the render calls and the module's own turns). At most
// kLookAhead stretches are looked at.
constexpr size_t kPacesKept = 8;
constexpr double kSynthesisSafety = 2.5;
constexpr double kChainSafety = 1.5;
constexpr platform::Duration kSynthesisMargin = platform::seconds(0.5);
constexpr size_t kLookAhead = 32;

// The characters of an SSML stretch's text: what its synthesis takes time
// for (an entity counts as one; markup, none).
size_t spokenCharacters(std::string_view ssml) {
  size_t characters = 0;
  bool inTag = false, inEntity = false;
  for (const char c : ssml) {
    if (inTag) {
      inTag = c != '>';
    } else if (inEntity) {
      inEntity = c != ';';
    } else if (c == '<') {
      inTag = true;
    } else {
      inEntity = c == '&';
      // Code points: every byte but UTF-8 continuation bytes.
      characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
  }
  return characters;
}

// The gain of the server's volume (-100 to 100): silent at -100, half at 0,
// the samples as they are at 100 (the server's usual default).
float gain(int volume) { return static_cast<float>(std::clamp(volume, -100, 100) + 100) / 200.0f; }

// "name=value" lines; nothing when one has no "=".
std::optional<Settings> settingsOf(std::string_view body) {
  Settings settings;
  while (!body.empty()) {
    const size_t nl = body.find('\n');
    const std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    settings.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return settings;
}

// A setting of -100 to 100 (rate, volume) into `level`, held to that range;
// "NULL", the server's unset, gives `unset`. False when `value` is no
// integer, and `level` stays as it was.
bool readLevel(std::string_view value, int unset, int& level) {
  if (value == "NULL") {
    level = unset;
    return true;
  }
  int v = 0;
  const auto r = std::from_chars(value.data(), value.data() + value.size(), v);
  if (r.ec != std::errc() || r.ptr != value.data() + value.size()) return false;
  level = std::clamp(v, -100, 100);
  return true;
}

// "3xx-reason\n3xx TEXT\n".
std::string failure(const char* code, const std::string& reason, const char* text) {
  std::string out;
  size_t start = 0;
  for (size_t nl; (nl = reason.find('\n', start)) != std::string::npos; start = nl + 1) {
    out += std::string(code) + "-" + reason.substr(start, nl - start) + "\n";
  }
  out += std::string(code) + "-" + reason.substr(start) + "\n";
  return out + code + " " + text + "\n";
}

}  // namespace

namespace {

// A message's stretches synthesised one at a time, in order, ahead of its
// output.
struct StretchSynthesis {
  size_t stretch = 0;              // the one being synthesised (all of them: the plan's count)
  bool requested = false;          // its request went to the synthesizer
  bool renderCallPending = false;  // a render call is on its way
  bool finished = false;           // nothing more to synthesise: END (or PAUSE) is due
  // PAUSE came: the message ends with this stretch, the end of the sentence
  // being spoken.
  std::optional<size_t> pauseAfter;
  uint64_t samples = 0;               // synthesised
  std::vector<uint64_t> stretchEnds;  // where each stretch synthesised so far ends, in samples
  // The characters of each stretch, counted when first needed (plus one;
  // 0: not yet).
  std::vector<size_t> characters;
  // The one being synthesised: the time its render calls took so far;
  // whether that time tells the synthesizer's speed (no earlier request was
  // left to finish first).
  platform::Duration spent{};
  bool timed = false;
  platform::MonoTime renderPostedAt{};  // of the render call on its way
  // Synthesised and not yet out, in render calls' pieces (none crosses the
  // end of a stretch).
  std::deque<std::vector<float>> unsent;
};

// The events of a message that wait for their audio.
struct DueEvent {
  uint64_t position;  // samples of audio out before it
  size_t stretch;     // the stretch it follows (0 also for what comes before any)
  std::string text;
};

}  // namespace

// The message being spoken.
struct OutputModule::Speech {
  uint64_t id = 0;
  SpeechPlan plan;
  Voice voice;
  float gain = 1.0f;
  StretchSynthesis synthesis;

  // Output.
  bool begun = false;
  platform::MonoTime firstAudio{};
  uint64_t sent = 0;    // samples out
  uint64_t played = 0;  // samples played by the platform's output
  std::deque<DueEvent> due;
};

std::shared_ptr<OutputModule> OutputModule::create(Services services) {
  return std::shared_ptr<OutputModule>(new OutputModule(std::move(services)));
}

OutputModule::OutputModule(Services services) : services_(std::move(services)) {}

OutputModule::~OutputModule() {
  if (wake_) wake_->cancel();
  current_->store(0);
  if (synthesizer_) synthesizer_->cancel();
}

void OutputModule::close() { stopSpeaking(nullptr, "closed"); }

// ---- Input

void OutputModule::receive(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    if (!overlong_) {
      if (partial_.size() + piece.size() > kMostLineBytes) {
        // Its first part stays: a message speaks what fits.
        overlong_ = true;
        partial_.append(piece.substr(0, kMostLineBytes - partial_.size()));
      } else {
        partial_.append(piece);
      }
    }
    if (nl == std::string_view::npos) return;
    bytes.remove_prefix(nl + 1);
    std::string text = std::move(partial_);
    partial_.clear();
    const bool overlong = std::exchange(overlong_, false);
    line(std::move(text), overlong);
  }
}

void OutputModule::line(std::string text, bool overlong) {
  if (block_ != Block::none) return blockLine(std::move(text), overlong);
  if (overlong) return reply(kLineTooLong);
  command(text);
}

void OutputModule::command(const std::string& text) {
  if (text == "STOP") return stopSpeaking("703 STOP\n", "STOP");
  if (text == "PAUSE") return pause();
  if (text == "QUIT") {
    stopSpeaking(nullptr, "QUIT");
    reply("210 OK QUIT\n");
    if (services_.quit) services_.quit();
    return;
  }
  if (text == "INIT") return init();
  if (text == "LOGLEVEL") return startBlock(Block::loglevel, {}, "207 OK RECEIVING LOGLEVEL SETTINGS\n");
  const bool known = text == "AUDIO" || text == "SET" || text == "LIST VOICES" || text == "SPEAK" ||
                     text == "CHAR" || text == "KEY" || text == "SOUND_ICON";
  if (!known) return reply(kUnknownCommand);
  if (!synthesizer_) return reply(kNotInitialized);
  if (text == "AUDIO") {
    if (speech_) return reply(kAlreadySpeaking);
    return startBlock(Block::audio, {}, "207 OK RECEIVING AUDIO SETTINGS\n");
  }
  if (text == "SET") return startBlock(Block::set, {}, "203 OK RECEIVING SETTINGS\n");
  if (text == "LIST VOICES") return listVoices();
  if (method_ == Method::none) return reply(kNotInitialized);
  if (speech_) return reply(kAlreadySpeaking);
  startBlock(Block::message, text, "202 OK RECEIVING MESSAGE\n");
}

void OutputModule::startBlock(Block block, std::string kind, const char* replyText) {
  reply(replyText);
  block_ = block;
  blockKind_ = std::move(kind);
  body_.clear();
  bodyLines_ = 0;
  bodyTooLong_ = false;
  bodyLineTooLong_ = false;
}

void OutputModule::blockLine(std::string text, bool overlong) {
  if (!overlong && text == ".") return finishBlock();
  if (block_ != Block::message) {
    // Settings over a limit are refused whole.
    bodyLineTooLong_ = bodyLineTooLong_ || overlong;
    if (overlong || bodyTooLong_) return;
    if (body_.size() + text.size() + 1 > kMostMessageBytes) {
      bodyTooLong_ = true;
      body_.clear();
      body_.shrink_to_fit();
      return;
    }
  } else {
    // In a message, a line that begins with a dot came with one more.
    if (text.starts_with('.')) text.erase(0, 1);
    // A message keeps what fits.
    if (bodyTooLong_) return;
    const size_t used = body_.size() + (bodyLines_ > 0 ? 1 : 0);
    const size_t room = kMostMessageBytes - std::min(kMostMessageBytes, used);
    if (overlong || text.size() > room) {
      bodyTooLong_ = true;
      text.resize(std::min(text.size(), room));
    }
  }
  if (bodyLines_++ > 0) body_ += '\n';
  body_ += text;
}

void OutputModule::finishBlock() {
  // The block stays open until its reply is out: events wait for it.
  std::string body = std::exchange(body_, {});
  if (block_ == Block::message) {
    reply(message(body));
  } else if (bodyLineTooLong_) {
    reply(kLineTooLong);
  } else if (bodyTooLong_) {
    reply(kMessageTooLong);
  } else if (block_ == Block::loglevel) {
    reply("203 OK LOGLEVEL SET\n");
  } else if (block_ == Block::set) {
    const std::optional<Settings> settings = settingsOf(body);
    reply(settings && applySettings(*settings) ? "203 OK SETTINGS RECEIVED\n" : kBadSettings);
  } else {
    const std::optional<Settings> settings = settingsOf(body);
    reply(settings ? audioSettings(*settings) : kBadSettings);
  }
  block_ = Block::none;
  if (!heldEvents_.empty()) services_.output.write(std::exchange(heldEvents_, {}));
}

// ---- Commands

void OutputModule::init() {
  if (synthesizer_) return reply(kAlreadyInitialized);
  auto loaded = services_.loadSynthesizer ? services_.loadSynthesizer()
                                   : base::Expected<std::unique_ptr<Synthesizer>, std::string>(
                                         base::unexpected(std::string("no synthesizer")));
  if (!loaded.ok()) {
    services_.log.error("INIT failed: %{public}@", loaded.error());
    return reply(failure("399", loaded.error(), "ERROR"));
  }
  if ((*loaded)->voices().empty()) return reply(failure("399", "the synthesizer has no voices", "ERROR"));
  synthesizer_ = std::move(*loaded);
  services_.log.notice("INIT: %d voices", static_cast<int64_t>(synthesizer_->voices().size()));
  reply("299-QuorrelSpeechProvider: " + std::to_string(synthesizer_->voices().size()) +
        " voices\n299 OK LOADED SUCCESSFULLY\n");
}

std::string OutputModule::audioSettings(const Settings& settings) {
  std::string methods;
  std::optional<std::string> server;
  for (const auto& [name, value] : settings) {
    if (name == "audio_output_method") methods = value;
    if (name == "audio_pulse_server" && value != "default" && value != "NULL" && !value.empty()) {
      server = value;
    }
  }
  // The first method of the list that the module can use.
  for (size_t start = 0; start <= methods.size();) {
    const size_t comma = std::min(methods.find(',', start), methods.size());
    const std::string method = methods.substr(start, comma - start);
    start = comma + 1;
    if (method == "server") {
      closeLocalOutput();
      method_ = Method::server;
      services_.log.notice("AUDIO: through the server");
      return "203 OK AUDIO INITIALIZED\n";
    }
    if (method == "pulse") {
      std::string error;
      std::unique_ptr<platform::AudioOutput> output =
          services_.openAudio ? services_.openAudio(server, error) : nullptr;
      if (!output) {
        services_.log.error("AUDIO: cannot open PulseAudio: %{public}@", error);
        return failure("300", "Opening sound device failed. Reason: " + error, "MODULE ERROR");
      }
      pulseServer_ = server;
      useLocalOutput(std::move(output));
      method_ = Method::local;
      services_.log.notice("AUDIO: through PulseAudio");
      return "203 OK AUDIO INITIALIZED\n";
    }
  }
  return failure("300", "audio output method '" + methods + "' is not supported (server, pulse)",
                 "MODULE ERROR");
}

bool OutputModule::applySettings(const Settings& settings) {
  bool good = true;
  for (const auto& [name, value] : settings) {
    const bool unset = value == "NULL";
    if (name == "rate") {
      good = readLevel(value, 0, rate_) && good;
    } else if (name == "volume") {
      good = readLevel(value, 100, volume_) && good;
    } else if (name == "punctuation_mode") {
      static const std::pair<const char*, PunctuationLevel> kModes[] = {
          {"none", PunctuationLevel::none}, {"some", PunctuationLevel::some},
          {"most", PunctuationLevel::most}, {"all", PunctuationLevel::all}};
      const auto mode = std::find_if(std::begin(kModes), std::end(kModes),
                                     [&v = value](const auto& m) {
                                       return base::equals_ignoring_ascii_case(v, m.first);
                                     });
      if (unset) {
        punctuation_ = PunctuationLevel::none;
      } else if (mode != std::end(kModes)) {
        punctuation_ = mode->second;
      } else {
        good = false;
      }
    } else if (name == "language") {
      language_ = unset ? std::nullopt : std::optional(base::ascii_lower(value));
    } else if (name == "voice") {
      voiceType_ = unset ? std::nullopt : std::optional(base::ascii_lower(value));
    } else if (name == "synthesis_voice") {
      synthesisVoice_ = unset ? std::nullopt : std::optional(value);
    }
    // Everything else (pitch, spelling...) is accepted.
  }
  return good;
}

void OutputModule::listVoices() {
  std::string out;
  for (const Voice& v : synthesizer_->voices()) {
    out += "200-" + v.name + "\t" + v.language + "\tnone\n";
  }
  reply(out + "200 OK VOICE LIST SENT\n");
}

std::string OutputModule::message(const std::string& body) {
  // The server has started its speak queue for this message: whatever it
  // holds, it is spoken and ends with its events.
  if (bodyTooLong_) {
    services_.log.error("%{public}@ over %d bytes: the rest is not spoken", blockKind_,
                 static_cast<int64_t>(kMostMessageBytes));
  }
  std::string ssml;
  if (blockKind_ == "SPEAK") {
    ssml = body;
  } else if (blockKind_ == "KEY") {
    std::string key = body;  // "shift_a" is said "shift a"
    std::replace(key.begin(), key.end(), '_', ' ');
    std::replace(key.begin(), key.end(), '\n', ' ');
    ssml = textDocument(key);
  } else if (blockKind_ == "CHAR") {
    std::string text = body;
    std::replace(text.begin(), text.end(), '\n', ' ');
    ssml = textDocument(text);
  } else {
    ssml = textDocument("");  // sound icons: nothing to say
  }
  const TextReader reader = blockKind_ == "SPEAK" ? textReader() : TextReader();
  auto plan = planSpeech(ssml, rateMultiplier(), reader);
  if (!plan.ok()) {
    services_.log.error("%{public}@ is not well-formed SSML (%{public}@): spoken as text", blockKind_, plan.error());
    plan = planSpeech(lenientDocument(ssml), rateMultiplier(), reader);
  }
  speak(plan.ok() ? std::move(*plan) : SpeechPlan{});
  return "200 OK SPEAKING\n";
}

void OutputModule::reply(std::string text) { services_.output.write(std::move(text)); }

void OutputModule::event(std::string text) {
  if (block_ != Block::none) {
    heldEvents_ += text;
  } else {
    services_.output.write(std::move(text));
  }
}

const Voice& OutputModule::chosenVoice() const {
  const std::vector<Voice>& voices = synthesizer_->voices();
  if (synthesisVoice_) {
    for (const Voice& v : voices) {
      const std::string key = v.identifier.substr(v.identifier.rfind('.') + 1);
      if (base::equals_ignoring_ascii_case(*synthesisVoice_, v.name) ||
          base::equals_ignoring_ascii_case(*synthesisVoice_, v.displayName) ||
          base::equals_ignoring_ascii_case(*synthesisVoice_, v.identifier) ||
          base::equals_ignoring_ascii_case(*synthesisVoice_, key)) {
        return v;
      }
    }
  }
  if (voiceType_) {
    std::string type = *voiceType_;
    if (type == "child_male") type = "male1";
    if (type == "child_female") type = "female1";
    for (const Voice& v : voices) {
      if (v.voiceType == type) return v;
    }
  }
  return voices.front();
}

double OutputModule::rateMultiplier() const { return std::exp2(rate_ / 100.0); }

TextReader OutputModule::textReader() {
  // The server reads punctuation out itself where it has tables for the
  // language, and then sends "none"; for "c" it has none, and "none" is the
  // client's mode, in which the server reads the symbols of that level.
  if (punctuation_ == PunctuationLevel::none && language_ != "c") return {};
  if (!std::exchange(punctuationLoaded_, true) && services_.loadPunctuation) {
    auto loaded = services_.loadPunctuation();
    if (loaded.ok()) {
      punctuationTables_ = std::move(*loaded);
    } else {
      services_.log.error("punctuation is not read out: %{public}@", loaded.error());
    }
  }
  if (!punctuationTables_) return {};
  return [tables = &*punctuationTables_, level = punctuation_](std::string_view text) {
    return tables->spoken(text, level);
  };
}

// ---- Speaking

void OutputModule::speak(SpeechPlan plan) {
  speech_ = std::make_unique<Speech>();
  speech_->id = ++lastSpeech_;
  speech_->plan = std::move(plan);
  speech_->voice = chosenVoice();
  speech_->gain = gain(volume_);
  current_->store(speech_->id);
  for (std::string& mark : speech_->plan.marksBefore) {
    speech_->due.push_back({0, 0, "700-" + mark + "\n700 INDEX MARK\n"});
  }
  services_.log.notice("SPEAK voice=%{public}@ rate=%d volume=%d stretches=%d", speech_->voice.name, rate_, volume_,
                       static_cast<int64_t>(speech_->plan.stretches.size()));
  if (method_ == Method::local) {
    if (auto error = startLocalOutput()) {
      services_.log.error("cannot start the audio output: %{public}@", *error);
      return stopSpeaking("703 STOP\n", "no audio output");
    }
  }
  synthesize();
}

std::optional<std::string> OutputModule::startLocalOutput() {
  if (localOutput_ && !localOutputStale_) {
    if (localOutput_->isRunning()) return std::nullopt;
    const std::optional<std::string> error = localOutput_->start();
    if (!error) return std::nullopt;
    services_.log.notice("the audio output does not start (%{public}@): connecting anew", *error);
  }
  // A connection that failed or changed is not used again, nor is one that
  // does not start (the server may have gone since): a new one.
  closeLocalOutput();
  std::string error;
  std::unique_ptr<platform::AudioOutput> output =
      services_.openAudio ? services_.openAudio(pulseServer_, error) : nullptr;
  if (!output) return error.empty() ? std::string("no audio output") : error;
  useLocalOutput(std::move(output));
  if (auto error = localOutput_->start()) {
    closeLocalOutput();
    return error;
  }
  return std::nullopt;
}

void OutputModule::useLocalOutput(std::unique_ptr<platform::AudioOutput> output) {
  closeLocalOutput();
  localOutput_ = std::move(output);
  const uint64_t generation = ++localOutputGeneration_;
  // Called on the output's thread.
  localOutputObservation_ =
      localOutput_->observeConfigurationChange([weak = weak_from_this(), queue = &services_.queue, generation] {
        queue->post([weak, generation] {
          if (auto self = weak.lock()) self->localOutputChanged(generation);
        });
      });
}

void OutputModule::closeLocalOutput() {
  localOutputObservation_.reset();
  localOutput_.reset();
  localOutputStale_ = false;
}

void OutputModule::localOutputChanged(uint64_t generation) {
  if (!localOutput_ || generation != localOutputGeneration_) return;
  localOutputStale_ = true;
  // A change (another device) leaves it playing; a failure does not, and
  // its start says why.
  if (!speech_ || localOutput_->isRunning()) return;
  localOutputFailed(localOutput_->start().value_or("the audio output stopped"));
}

void OutputModule::localOutputFailed(const std::string& reason) {
  services_.log.error("the audio output failed: %{public}@", reason);
  stopSpeaking("703 STOP\n", "audio output failed");
  closeLocalOutput();
}

int64_t OutputModule::ahead() const {
  const auto sent = static_cast<int64_t>(speech_->sent);
  if (method_ == Method::local) return sent - static_cast<int64_t>(speech_->played);
  if (!speech_->begun) return 0;
  // Through the server: as much as has played since the first audio.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(services_.clock.now() - speech_->firstAudio);
  return sent - elapsed.count() * Synthesizer::kSampleRate / 1'000'000;
}

size_t OutputModule::charactersOf(size_t stretch) {
  std::vector<size_t>& counted = speech_->synthesis.characters;
  if (counted.size() <= stretch) counted.resize(speech_->plan.stretches.size());
  if (counted[stretch] == 0) counted[stretch] = spokenCharacters(speech_->plan.stretches[stretch].ssml) + 1;
  return std::max<size_t>(counted[stretch] - 1, 1);
}

int64_t OutputModule::leadSamples(size_t stretch) {
  // Nothing measured yet: at once, as far as kSynthesisLead goes.
  if (paces_.empty()) return kSynthesisLeadSamples;
  double synthesisPace = 0, soundPace = paces_.front().sound;
  for (const Pace& p : paces_) {
    synthesisPace = std::max(synthesisPace, p.synthesis);
    soundPace = std::min(soundPace, p.sound);
  }
  // Each stretch is asked for once the one before is synthesised: it must be
  // synthesised before the sound to play then, and what the stretches
  // before it add, has played.
  const size_t stretches = speech_->plan.stretches.size();
  const double most = kSynthesisLead.count();
  double lead = 0, surplus = 0;  // seconds
  for (size_t k = stretch; k < stretches && k < stretch + kLookAhead && surplus < most; ++k) {
    const auto characters = static_cast<double>(charactersOf(k));
    const double synthesis = (k == stretch ? kSynthesisSafety : kChainSafety) * synthesisPace * characters;
    lead = std::max(lead, synthesis - surplus);
    surplus += soundPace * characters - synthesis;
  }
  return std::min(kSynthesisLeadSamples,
                  static_cast<int64_t>((lead + kSynthesisMargin.count()) * Synthesizer::kSampleRate));
}

void OutputModule::synthesize() {
  if (!speech_ || speech_->synthesis.renderCallPending || speech_->synthesis.finished) return;
  Speech& sp = *speech_;
  StretchSynthesis& synthesis = sp.synthesis;
  if (synthesis.stretch == sp.plan.stretches.size()) return finishSynthesis(kEnd);
  const auto unsent = static_cast<int64_t>(synthesis.samples - sp.sent);
  // Room comes as audio goes out (send() calls again).
  if (unsent >= kSynthesisLeadSamples) return;
  const SpeechStretch& next = sp.plan.stretches[synthesis.stretch];
  if (!synthesis.requested && synthesis.stretch > 0) {
    // The next stretch waits while the sound to play outlasts its synthesis.
    const int64_t toPlay = unsent + std::max<int64_t>(0, ahead());
    const int64_t early = toPlay - leadSamples(synthesis.stretch);
    if (early > 0) {
      // Audio that goes out or plays calls again; through the server, once
      // all of it is out, only the clock tells.
      if (method_ == Method::server && synthesis.unsent.empty()) {
        if (wake_) wake_->cancel();
        wake_ = services_.queue.postAfter(platform::seconds(static_cast<double>(early + 1) / Synthesizer::kSampleRate),
                                          [weak = weak_from_this()] {
                                            if (auto self = weak.lock()) self->send();
                                          });
      }
      return;
    }
  }
  synthesis.renderCallPending = true;
  synthesis.renderPostedAt = services_.clock.now();
  const bool request = !std::exchange(synthesis.requested, true);
  if (request) {
    synthesis.spent = {};
    synthesis.timed = !std::exchange(requestUnfinished_, true);
  }
  services_.renderQueue.post([weak = weak_from_this(), queue = &services_.queue, synthesizer = synthesizer_,
                              current = current_, id = sp.id, request, ssml = next.ssml, voice = sp.voice] {
    // Nothing of a message that ended is asked for any more.
    if (current->load() != id) return;
    if (request) {
      synthesizer->request(ssml, voice);
      // A stop between the check and the request must not leave it running.
      if (current->load() != id) return synthesizer->cancel();
    }
    std::vector<float> samples(kRenderFrames);
    const Rendered r = synthesizer->render(samples);
    samples.resize(r.frames);
    queue->post([weak, id, samples = std::move(samples), r]() mutable {
      if (auto self = weak.lock()) self->rendered(id, std::move(samples), r);
    });
  });
}

void OutputModule::rendered(uint64_t id, std::vector<float> samples, const Rendered& r) {
  if (!speech_ || speech_->id != id || speech_->synthesis.finished) return;
  Speech& sp = *speech_;
  StretchSynthesis& synthesis = sp.synthesis;
  synthesis.renderCallPending = false;
  synthesis.spent += services_.clock.now() - synthesis.renderPostedAt;
  if (!samples.empty()) {
    if (sp.gain != 1.0f) {
      for (float& v : samples) v *= sp.gain;
    }
    synthesis.samples += samples.size();
    synthesis.unsent.push_back(std::move(samples));
  }
  if (r.finished) {
    const size_t stretch = synthesis.stretch++;
    for (std::string& mark : sp.plan.stretches[stretch].marksAfter) {
      sp.due.push_back({synthesis.samples, stretch, "700-" + mark + "\n700 INDEX MARK\n"});
    }
    synthesis.stretchEnds.push_back(synthesis.samples);
    synthesis.requested = false;
    requestUnfinished_ = false;
    // A stretch a phrase cache served took no synthesis: its time would
    // make the next one that must be synthesised seem quick.
    if (synthesis.timed && r.synthesised) {
      const auto characters = static_cast<double>(charactersOf(stretch));
      const uint64_t sound = synthesis.samples - (stretch > 0 ? synthesis.stretchEnds[stretch - 1] : 0);
      paces_.push_back({synthesis.spent.count() / characters,
                        static_cast<double>(sound) / Synthesizer::kSampleRate / characters});
      if (paces_.size() > kPacesKept) paces_.pop_front();
    }
    if (synthesis.pauseAfter == stretch) cutAfter(stretch);
  }
  send();  // which asks for more synthesis
}

void OutputModule::send() {
  while (speech_ && !speech_->synthesis.unsent.empty()) {
    const int64_t early = ahead() - kLeadSamples;  // samples
    const platform::Duration wait =
        early > 0 ? platform::seconds(static_cast<double>(early + 1) / Synthesizer::kSampleRate)
        : services_.output.backlog() > kMostBacklog ? kBacklogWait
                                                    : platform::Duration::zero();
    if (wait > platform::Duration::zero()) {
      if (wake_) wake_->cancel();
      wake_ = services_.queue.postAfter(wait, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->send();
      });
      break;
    }
    std::vector<float> samples = std::move(speech_->synthesis.unsent.front());
    speech_->synthesis.unsent.pop_front();
    begin();
    emitDue();  // marks ahead of any text
    const size_t count = samples.size();
    const uint64_t id = speech_->id;
    if (method_ == Method::local) {
      localOutput_->player().scheduleBuffer(std::move(samples), [weak = weak_from_this(), queue = &services_.queue,
                                                                 id, count](const platform::BufferEnd& end) {
        queue->post([weak, id, count, end] {
          if (auto self = weak.lock()) self->played(id, count, end);
        });
      });
      if (!localOutput_->player().isPlaying()) localOutput_->player().play();
    } else {
      event(serverAudioEvent(samples, Synthesizer::kSampleRate));
    }
    speech_->sent += count;
    emitDue();
  }
  // What went out makes room for more synthesis.
  synthesize();
}

void OutputModule::pause() {
  if (!speech_ || speech_->synthesis.pauseAfter) return;
  Speech& sp = *speech_;
  StretchSynthesis& synthesis = sp.synthesis;
  // The message ends with the sentence being spoken, that of the first
  // stretch whose end has not gone out (one still being synthesised when
  // none has). Through the server, the server itself pauses its playback
  // at the first of its sentence marks that it gets after PAUSE, and then
  // waits for "704 PAUSE": a stretch whose audio is out has its mark out
  // too, and the pause comes at the next one.
  const std::vector<uint64_t>& ends = synthesis.stretchEnds;
  const uint64_t from = method_ == Method::local ? sp.sent : sp.sent + 1;
  size_t stretch = static_cast<size_t>(std::lower_bound(ends.begin(), ends.end(), from) - ends.begin());
  while (stretch + 1 < sp.plan.stretches.size() && !sp.plan.stretches[stretch].endsSentence) ++stretch;
  if (stretch + 1 >= sp.plan.stretches.size()) {
    // The last sentence: the server put no mark after it, so it cannot
    // pause there, and on "704 PAUSE" or an END without one it waits
    // forever and speaks nothing more. The message ends at once, as a STOP
    // ends it; the server keeps it as paused and speaks it again from its
    // last mark on RESUME.
    return stopSpeaking("703 STOP\n", "PAUSE in the last sentence");
  }
  synthesis.pauseAfter = stretch;
  services_.log.notice("PAUSE: at the end of the sentence being spoken");
  // Once it is synthesised, rendered() ends the message there.
  if (stretch < ends.size()) cutAfter(stretch);
}

void OutputModule::cutAfter(size_t stretch) {
  Speech& sp = *speech_;
  StretchSynthesis& synthesis = sp.synthesis;
  // What was synthesised after it goes, and so does the synthesis of what
  // follows. The server resumes a paused message from the last mark it
  // heard: the one after this stretch.
  const uint64_t end = synthesis.stretchEnds[stretch];
  uint64_t kept = sp.sent;
  size_t pieces = 0;
  while (pieces < synthesis.unsent.size() && kept < end) kept += synthesis.unsent[pieces++].size();
  synthesis.unsent.resize(pieces);
  synthesis.samples = end;
  synthesis.stretchEnds.resize(stretch + 1);
  std::erase_if(sp.due, [stretch](const DueEvent& d) { return d.stretch > stretch; });
  if (!synthesis.finished) {
    current_->store(0);
    synthesizer_->cancel();
  }
  finishSynthesis("704 PAUSE\n");
}

void OutputModule::finishSynthesis(const char* lastEvent) {
  Speech& sp = *speech_;
  StretchSynthesis& synthesis = sp.synthesis;
  synthesis.finished = true;
  const size_t stretches = synthesis.stretchEnds.size();
  sp.due.push_back({synthesis.samples, stretches == 0 ? 0 : stretches - 1, lastEvent});
  emitDue();
}

void OutputModule::played(uint64_t id, size_t samples, const platform::BufferEnd& end) {
  if (!speech_ || speech_->id != id) return;
  // The message's buffers all go to the output in use: it failed.
  if (end.kind == platform::BufferEnd::Kind::failed) return localOutputFailed(end.reason);
  speech_->played += samples;
  emitDue();
  send();
}

void OutputModule::begin() {
  if (speech_->begun) return;
  speech_->begun = true;
  speech_->firstAudio = services_.clock.now();
  event("701 BEGIN\n");
}

bool OutputModule::holdEndUntilPlayed() {
  const int64_t left = ahead();
  if (left <= 0) return false;
  if (wake_) wake_->cancel();
  wake_ = services_.queue.postAfter(platform::seconds(static_cast<double>(left + 1) / Synthesizer::kSampleRate),
                                    [weak = weak_from_this()] {
                                      if (auto self = weak.lock()) self->emitDue();
                                    });
  return true;
}

void OutputModule::emitDue() {
  if (!speech_) return;
  // Through the server, what is out is in order with the audio; through the
  // platform's output, it waits until its audio has played.
  const uint64_t reached = method_ == Method::local ? speech_->played : speech_->sent;
  while (!speech_->due.empty() && speech_->due.front().position <= reached) {
    if (!speech_->begun && !speech_->synthesis.finished) return;  // marks come after BEGIN
    if (method_ == Method::server && speech_->due.size() == 1 && speech_->synthesis.finished &&
        speech_->due.front().text == kEnd && holdEndUntilPlayed()) {
      return;
    }
    begin();
    const std::string text = std::move(speech_->due.front().text);
    speech_->due.pop_front();
    event(text);
    if (speech_->due.empty() && speech_->synthesis.finished) {
      services_.log.notice("END after %d samples", static_cast<int64_t>(speech_->sent));
      speech_.reset();
      current_->store(0);
      return;
    }
  }
}

void OutputModule::stopSpeaking(const char* stopEvent, const char* why) {
  if (!speech_) return;
  current_->store(0);
  synthesizer_->cancel();
  if (wake_) wake_->cancel();
  if (method_ == Method::local && localOutput_) localOutput_->player().stop();
  if (stopEvent != nullptr) {
    begin();
    event(stopEvent);
  }
  services_.log.notice("%{public}@ after %d samples", why, static_cast<int64_t>(speech_->sent));
  speech_.reset();
}

}  // namespace quorrel::speechd
