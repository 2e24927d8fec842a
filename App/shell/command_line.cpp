/*
 * Picks the one-shot options out of the argument list, runs them on the application's services and
 * turns the outcome into an exit status. Control enters at runOneShotCLIAndExitIfRequested, which
 * hands runOneShotCommandLine a factory for the services. That function tries the probes and the
 * self-test first, where the first one present ends the run, and then the settings. The order of
 * the checks in the code decides what runs, not the order on the command line. A setting that
 * returns an empty Failure lets the run go on; the phrase comes last and ends the run either way.
 */
#include "App/shell/command_line.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>

#include "App/shell/app_services.h"
#include "base/strings.h"
#include "platform/digest.h"
#include "platform/queues.h"
#include "speech/text/text_units.h"

namespace quorrel {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the self-test digests samples as little-endian floats, as they lie in memory");

// Unscoped, so that a value converts to the int of an exit status, and into a Failure, without a
// cast.
enum Status { kSuccess = 0, kFailure = 1, kUnknownName = 2 };

// The outcome of a settings option: the status to end the process with when
// it failed, nothing when it acted.
using Failure = std::optional<int>;

constexpr char kSelfTestText[] = "Pardon me! Quorrel offline test.";
// Inclusive, unlike the loudness bound: 12001 samples pass and 12000 fail.
constexpr size_t kSelfTestLeastSamples = 12001;
constexpr float kSelfTestLeastRMS = 0.05f;  // exclusive
// Twelve hex digits stand for the first 6 bytes of the digest. The self-test also compares voices
// by this shortened form.
constexpr size_t kDigestCharacters = 12;
constexpr double kRegistrationTimeoutSeconds = 15.0;
// Taken when "--set-default" is the last argument. It is looked up like a typed name, so it must
// stay a shortID of the catalog.
constexpr char kDefaultVoiceKey[] = "arvelle";

// The arguments, searched for options: an option is present when an
// argument equals it, and its value is the argument after its first
// occurrence, whatever that is.
class Arguments {
 public:
  explicit Arguments(const std::vector<std::string>& list) : list_(list) {}

  // The search covers the whole list, so an argument that serves as another option's value counts
  // as present too.
  bool has(std::string_view option) const { return find(option) != list_.end(); }
  std::optional<std::string> valueOf(std::string_view option) const {
    auto it = find(option);
    // The test for a missing option must come before the increment, since stepping past the end is
    // undefined. For {"Quorrel", "--phrase"} the search stops at the last argument, the increment
    // reaches the end and the result is empty, just as for an absent option.
    if (it == list_.end() || ++it == list_.end()) return std::nullopt;
    return *it;
  }

 private:
  // Compares whole arguments and minds case, so "--Probe-AV-Voices" finds nothing.
  std::vector<std::string>::const_iterator find(std::string_view option) const {
    return std::ranges::find(list_, option);
  }
  // Borrowed, not copied: the list must outlive this object and stay unchanged while it is
  // searched.
  const std::vector<std::string>& list_;
};

void printLines(std::ostream& out, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) out << line << '\n';
}

// The lower-case form of text given on the command line.
std::string lowered(std::string_view text) { return text::lower_case(text::valid_utf8(text)); }

// The first characters of the hex SHA-256 of the samples' bytes.
std::string sampleDigest(const std::vector<float>& samples) {
  // A view over the vector's own memory, without a copy: 12001 samples give 48004 bytes. An empty
  // vector gives an empty view, which still has a digest.
  const std::string_view bytes(reinterpret_cast<const char*>(samples.data()),
                               samples.size() * sizeof(float));
  return base::hex_string(platform::sha256(bytes)).substr(0, kDigestCharacters);
}

// Synthesizes the same text with each catalog voice and passes when every result is long and loud
// enough and no two digests agree. Equal digests mean that two voices produced the same samples.
int testDirectSpeech(const CommandLineServices& services, std::ostream& out, std::ostream& err) {
  // A set drops duplicates, so its size is the number of distinct results.
  std::set<std::string> digests;
  bool passing = true;
  for (const VoiceCatalogItem& voice : kNeuralVoiceCatalog) {
    const SynthesisResult result = services.synthesizeSamples(voice.identifier, kSelfTestText);
    const std::string digest = sampleDigest(result.samples);
    char line[256];
    std::snprintf(line, sizeof line, "VOICE=%s samples=%zu rms=%.4f sha256=%s\n",
                  voice.shortID.c_str(), result.samples.size(), static_cast<double>(result.rms),
                  digest.c_str());
    out << line;
    digests.insert(digest);
    // Once false, this stays false, but the loop goes on, so a failed run still prints a line for
    // the remaining voices.
    passing =
        passing && result.samples.size() >= kSelfTestLeastSamples && result.rms > kSelfTestLeastRMS;
  }
  if (passing && digests.size() == kNeuralVoiceCatalog.size()) return kSuccess;
  // The count can be full in a failed run: six distinct results of which one is too short or too
  // quiet report 6/6.
  err << "ERROR: Direct speech validation failed (distinct_hashes=" << digests.size() << "/"
      << kNeuralVoiceCatalog.size() << ")\n";
  return kFailure;
}

// The "-" keeps the line at four tab-separated fields when no identifier came back.
void printVoiceSpecLookup(std::ostream& out, const VoiceSpecLookup& lookup) {
  out << lookup.rc << '\t' << lookup.creator << '\t' << lookup.id << '\t'
      << lookup.roundTrip.value_or("-") << '\n';
}

// The result is never empty, so a caller can return it as its own Failure or, like setPhrase,
// dereference it. The overloads below reduce other error types to this one line.
Failure reportError(std::ostream& err, const std::string& description) {
  err << "ERROR: " << description << '\n';
  return kFailure;
}
Failure reportError(std::ostream& err, const SystemVoiceError& error) {
  return reportError(err, error.localizedDescription);
}
Failure reportError(std::ostream& err, const platform::SaveError& error) {
  return reportError(err, error.message());
}

Failure registerAndQuit(SystemVoiceController& controller, std::ostream& out, std::ostream& err) {
  const RegistrationResult result =
      controller.registerExtensionAndWait(kRegistrationTimeoutSeconds);
  // Printed before the count is judged, so a failed registration shows its result line as well.
  out << "REGISTERED_VOICES=" << result.count << ' ' << base::joined(result.ids, ",") << '\n';
  if (result.count >= static_cast<int>(kNeuralVoiceCatalog.size())) return std::nullopt;
  // A tool failure alone does not fail the option; it is told only when fewer voices came up than
  // the catalog holds.
  if (result.toolFailure) err << "ERROR: " << *result.toolFailure << '\n';
  err << "DIAGNOSTICS:\n" << result.diagnostics << '\n';
  return kFailure;
}

Failure setDefault(SystemVoiceController& controller, const std::string& voice, std::ostream& out,
                   std::ostream& err) {
  const std::string wanted = lowered(voice);
  const auto row = std::ranges::find_if(kNeuralVoiceCatalog, [&](const VoiceCatalogItem& item) {
    // The shortID is compared as it stands, so the catalog must keep it in lower case, while the
    // identifier is lowered first. Blanks are not trimmed: "ToViN" matches and " tovin" does not.
    return item.shortID == wanted || lowered(item.identifier) == wanted;
  });
  if (row == kNeuralVoiceCatalog.end()) {
    std::vector<std::string> valid;
    for (const VoiceCatalogItem& item : kNeuralVoiceCatalog) valid.push_back(item.shortID);
    // Shows the lowered name, where setPhrase shows its argument as given.
    err << "Unknown voice '" << wanted << "'. Valid: " << base::joined(valid, ", ") << '\n';
    return kUnknownName;
  }
  const SystemVoiceResult<std::string> applied = controller.setDefaultVoice(*row, true);
  if (!applied) return reportError(err, applied.error());
  // Prints the voice the controller reports back, not the name that was asked for.
  out << "DEFAULT_VOICE=" << *applied << '\n';
  return std::nullopt;
}

Failure restoreDefault(SystemVoiceController& controller, std::ostream& out, std::ostream& err) {
  const SystemVoiceResult<std::string> applied = controller.restoreSystemVoice();
  if (!applied) return reportError(err, applied.error());
  out << "DEFAULT_VOICE=" << *applied << '\n';
  return std::nullopt;
}

Failure switchAlerts(SystemVoiceController& controller, bool enabled, std::ostream& out,
                     std::ostream& err) {
  // Writes the switch, posts the change and rewrites and restarts the agent.
  if (auto saved = controller.setSpeakAnnouncementsEnabled(enabled, true); !saved) {
    return reportError(err, saved.error());
  }
  // Reached only after the switch was stored, so the line never announces a value that failed to
  // save.
  out << "TALKING_ALERTS_ENABLED=" << (enabled ? "true" : "false") << '\n';
  return std::nullopt;
}

// Returns a plain status instead of a Failure, because the phrase is the last step and ends the
// run on success too.
int setPhrase(SystemVoiceController& controller, const std::string& phrase,
              std::ostream& out, std::ostream& err) {
  const std::optional<TalkingAlertsPhraseMode> mode =
      parsePhraseOption(phrase, controller.availablePhrases());
  if (!mode) {
    err << "Unknown phrase '" << phrase
        << "'. Valid: pardon, excuse, attention, alert, app, cycle, random\n";
    return kUnknownName;
  }
  if (auto saved = controller.setTalkingAlertsPhraseMode(*mode); !saved) {
    return *reportError(err, saved.error());
  }
  out << "TALKING_ALERTS_PHRASE=" << mode->id() << '\n';
  return kSuccess;
}

// A decimal integer with an optional sign, and nothing else.
std::optional<int64_t> decimalInteger(std::string_view text) {
  // std::from_chars accepts a leading minus but no plus, so the plus is taken off here.
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first character that does not fit, so the end has to be checked as well:
  // "1.0" stops at the point and "0x1" at the x. Empty text and a number too large for 64 bits
  // come back as an error code.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Tries the kinds first, then the named phrases, then an index, and takes the first that fits. The
// whole value has to match a name, so "apps" and "pardon me!!" name nothing.
std::optional<TalkingAlertsPhraseMode> parsePhraseOption(std::string_view phrase,
                                                         const std::vector<std::string>& phrases) {
  // Trimmed and lowered once, so the tables below hold lower-case names only: " PaRdOn Me! "
  // becomes "pardon me!".
  const std::string spec = text::lower_case(text::valid_trimmed(phrase));
  const auto is = [&spec](std::initializer_list<std::string_view> names) {
    return std::ranges::find(names, spec) != names.end();
  };
  if (is({"app", "appname", "application"})) return TalkingAlertsPhraseMode::appName();
  if (is({"cycle", "rotate", "next"})) return TalkingAlertsPhraseMode::cycleList();
  if (is({"random"})) return TalkingAlertsPhraseMode::randomList();

  // A phrase named by its first word: the first phrase that begins with it,
  // else its place in the system's own list.
  static constexpr struct {
    std::string_view name;
    // Shorter than most of the names it serves, so "pardon me!" also finds a phrase such as
    // "Pardon the noise".
    std::string_view start;
    int64_t fallbackIndex;
  } kNamedPhrases[] = {
      // clang-format off
      {"alert", "alert", 0},         {"alert!", "alert", 0},
      {"attention", "attention", 1}, {"attention!", "attention", 1},
      {"excuse", "excuse", 2},       {"excuse me", "excuse", 2},   {"excuse me!", "excuse", 2},
      {"pardon", "pardon", 3},       {"pardon me", "pardon", 3},   {"pardon me!", "pardon", 3},
      // clang-format on
  };
  for (const auto& named : kNamedPhrases) {
    if (spec != named.name) continue;
    const auto phrase = std::ranges::find_if(
        phrases, [&](const std::string& p) { return lowered(p).starts_with(named.start); });
    // The distance from the start is the index: "pardon" gives 2 when the third phrase begins with
    // it. The fallback is not held to the list's size, so "pardon" over the single phrase "Hey"
    // gives 3.
    return TalkingAlertsPhraseMode::fixedPhrase(phrase != phrases.end() ? phrase - phrases.begin()
                                                                        : named.fallbackIndex);
  }

  const std::optional<int64_t> index = decimalInteger(spec);
  // The size is cast to a signed type so that both sides compare as signed numbers. With four
  // phrases 0 to 3 pass, and with an empty list no index does.
  if (index && *index >= 0 && *index < static_cast<int64_t>(phrases.size())) {
    return TalkingAlertsPhraseMode::fixedPhrase(*index);
  }
  return std::nullopt;
}

std::optional<int> runOneShotCommandLine(const std::vector<std::string>& arguments,
                                         const std::function<CommandLineServices()>& makeServices,
                                         std::ostream& out, std::ostream& err) {
  const Arguments args(arguments);
  std::optional<CommandLineServices> made;
  // Makes the services at the first call and hands out the same ones afterwards, so a run without
  // a one-shot option makes none. The return types of this lambda and the next are spelled out
  // because a deduced one would drop the reference and copy.
  const auto services = [&]() -> CommandLineServices& {
    if (!made) made.emplace(makeServices());
    return *made;
  };
  const auto controller = [&]() -> SystemVoiceController& { return services().controller; };

  // The probes and the self-test: the first present ends the process. A
  // probe whose files cannot be read says so, as a setting does, rather
  // than answer as if they held nothing.
  const auto unreadable = [&](bool voicePreferences) -> Failure {
    const platform::SaveResult read = controller().inProcessReadSpeechSettings(voicePreferences);
    if (!read) return reportError(err, read.error());
    return std::nullopt;
  };
  if (args.has("--probe-av-voices")) {
    // The condition asks whether there is a status, not whether it is nonzero.
    if (const Failure failed = unreadable(false)) return failed;
    printLines(out, controller().inProcessRegisteredNeuralVoiceIDs());
    return kSuccess;
  }
  if (args.has("--test-direct-speech")) return testDirectSpeech(services(), out, err);
  if (args.has("--probe-ns-voices")) {
    if (const Failure failed = unreadable(false)) return failed;
    printLines(out, controller().inProcessAvailableNSVoices());
    return kSuccess;
  }
  if (args.has("--probe-default-voice")) {
    if (const Failure failed = unreadable(true)) return failed;
    // Having no default voice is not an error: nothing is printed and the status is 0.
    if (const auto voice = controller().inProcessReadSystemDefaultVoiceID()) out << *voice << '\n';
    return kSuccess;
  }
  // Without an identifier after it the option counts as absent, and the run goes on to the
  // settings.
  if (const auto identifier = args.valueOf("--probe-voice-spec")) {
    if (const Failure failed = unreadable(false)) return failed;
    printVoiceSpecLookup(out, controller().inProcessLookupVoiceSpec(*identifier));
    return kSuccess;
  }

  // The settings, in this order; the first failure ends the process.
  bool acted = false;
  if (args.has("--register-and-quit")) {
    if (const Failure failed = registerAndQuit(controller(), out, err)) return failed;
    acted = true;
  }
  // Presence is asked for separately because valueOf gives nothing both for an absent option and
  // for one without a value; only the second means the default voice.
  if (args.has("--set-default")) {
    const std::string voice = args.valueOf("--set-default").value_or(kDefaultVoiceKey);
    if (const Failure failed = setDefault(controller(), voice, out, err)) return failed;
    acted = true;
  }
  // Runs after the step above, so when both options are given the system voice is the one that
  // remains.
  if (args.has("--restore-default")) {
    if (const Failure failed = restoreDefault(controller(), out, err)) return failed;
    acted = true;
  }
  // When both are given, enabling wins, since only the presence of "--enable-alerts" is passed on.
  if (args.has("--enable-alerts") || args.has("--disable-alerts")) {
    if (const Failure failed = switchAlerts(controller(), args.has("--enable-alerts"), out, err)) {
      return failed;
    }
    acted = true;
  }
  // An unknown phrase ends the run with status 2, but the settings made above stay in force. A
  // "--phrase" without a value is passed over.
  if (const auto phrase = args.valueOf("--phrase")) {
    return setPhrase(controller(), *phrase, out, err);
  }
  // Tells a run that changed something, which must end here, from one that had nothing to do and
  // lets the application start.
  if (acted) return kSuccess;
  return std::nullopt;
}

void runOneShotCLIAndExitIfRequested(int argc, char** argv) {
  // Asked for only by an option that ends the process, so the services made
  // over this loop never meet the window's main loop.
  const auto services = [] {
    // Allocated once and not deleted, so it outlasts the services made over it, even while
    // std::exit destroys static objects.
    static platform::EventLoop* const mainLoop = new platform::EventLoop;
    AppServices& app = AppServices::forProcess(*mainLoop);
    // Captures the speaker itself by reference, not the local name `app`, so the function stays
    // usable after this lambda returns.
    return CommandLineServices{app.controller, [&speaker = app.speaker](const std::string& voice,
                                                                        const std::string& text) {
                                 return speaker.synthesizeSamples(voice, text);
                               }};
  };
  // The temporary vector lives until the end of this full expression, which covers the whole run
  // that refers to it.
  const std::optional<int> status = runOneShotCommandLine(
      std::vector<std::string>(argv, argv + argc), services, std::cout, std::cerr);
  if (!status) return;
  std::cout.flush();
  std::cerr.flush();
  // Does not unwind the stack, so destructors of the callers' local objects do not run.
  std::exit(*status);
}

}  // namespace quorrel
