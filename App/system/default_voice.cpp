// Making a voice the system's default voice, its spoken-alert voice and its
// Spoken Content voice.
#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "App/system/speech_settings_names.h"
#include "App/system/system_functions.h"
#include "App/system/system_voice_controller.h"

namespace quorrel {
namespace {

using namespace speech_settings;

constexpr double kRegistrationTimeout = 10.0;
constexpr long kSpokenContentSource = 2;

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

const char* truth(bool b) { return b ? "true" : "false"; }

// Accepts the text only if the number takes up all of it and fits the type: "12x", "+5", an empty
// text and, for an unsigned type, "-5" all give nothing.
template <class T>
std::optional<T> parseDecimal(const std::string& text) {
  T value{};
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, value);
  if (text.empty() || r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return value;
}

// Splits at every tab and keeps empty fields, so "a\t\tb" gives three fields and an empty text
// gives one. The positions of later fields therefore do not shift when one is empty.
std::vector<std::string> tabFields(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = text.find('\t', start);
    // For the last field `tab` is npos, and the length computed from it is larger than what
    // remains; substr then stops at the end of the text.
    fields.push_back(text.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// A "--probe-voice-spec" answer: status, creator, id and the identifier
// given back ("-" for none), separated by tabs.
std::optional<VoiceSpecLookup> parseVoiceSpecProbe(const std::string& output) {
  const std::vector<std::string> fields = tabFields(output);
  // Further fields are ignored, so an answer may grow at its end without breaking this reader.
  if (fields.size() < 4) return std::nullopt;
  const auto rc = parseDecimal<int32_t>(fields[0]);
  const auto creator = parseDecimal<uint32_t>(fields[1]);
  const auto id = parseDecimal<uint32_t>(fields[2]);
  // A number that cannot be read voids the whole answer, and verifiedVoiceSpec then does the
  // lookup in this process.
  if (!rc || !creator || !id) return std::nullopt;
  VoiceSpecLookup lookup{*rc, *creator, *id, std::nullopt};
  if (fields[3] != "-" && !fields[3].empty()) lookup.roundTrip = fields[3];
  return lookup;
}

// The identifier of a default voice that the system reported by its display
// name (a catalog voice or the system's own voice); other answers unchanged.
std::string defaultVoiceIdentifier(const std::string& reported) {
  // Needed because applySystemVoice compares identifiers, and a switch that worked would look
  // failed if the system answered with the display name.
  for (const VoiceCatalogItem& item : kNeuralVoiceCatalog) {
    if (reported == item.displayName) return item.identifier;
  }
  return reported == platform::kSystemVoiceName ? platform::kSystemVoiceIdentifier : reported;
}

// A setting that could not be stored.
SystemVoiceError notSaved(const platform::SaveError& error) {
  return {SystemVoiceError::kDomain, SystemVoiceError::kNotSaved, error.message()};
}

}  // namespace

SystemVoiceError SystemVoiceController::diagnosticError(int code, const std::string& text) {
  return {SystemVoiceError::kDomain, code, text + ".\n" + collectDiagnostics(paths_.appBundle)};
}

// Makes sure that the voice is registered, confirms its numeric spec, switches the system to it
// and then sees to the alerts monitor. Each step returns its error at once, so nothing is written
// to the voice preferences until registration and spec are confirmed.
SystemVoiceResult<std::string> SystemVoiceController::setDefaultVoice(
    const VoiceCatalogItem& catalogItem, bool calledFromCLI) {
  const std::string& identifier = catalogItem.identifier;
  const bool registeredAV = contains(registeredNeuralVoiceIDs(), identifier);
  const bool registeredNS = contains(availableNSVoices(), identifier);
  // Registration is skipped when both voice lists already contain the voice, which spares the
  // wait.
  if (!registeredAV || !registeredNS) {
    const RegistrationResult registration = registerExtensionAndWait(kRegistrationTimeout);
    // A tool failure matters just when the voice is still missing; if the voice has appeared all
    // the same, the switch goes on.
    if (!contains(registration.ids, identifier) && registration.toolFailure) {
      // The registration could not be stored: what the tool said names the
      // file and the reason.
      return base::unexpected(SystemVoiceError{SystemVoiceError::kDomain,
                                               SystemVoiceError::kNotSaved,
                                               *registration.toolFailure});
    }
    if (!contains(registration.ids, identifier)) {
      return base::unexpected(SystemVoiceError{
          SystemVoiceError::kDomain, 13,
          "Quorrel speech extension registered " + std::to_string(registration.count) + "/" +
              std::to_string(kNeuralVoiceCatalog.size()) + " voices.\n" +
              registration.diagnostics});
    }
  }
  // With true, both voice lists are asked again after a possible registration, because the system
  // may know the extension before it offers the voice.
  ASSIGN_OR_RETURN(const VoiceSpec spec, verifiedVoiceSpec(identifier, true));
  // The final false gives the spoken alerts the same voice as the system.
  RETURN_IF_ERROR(
      applySystemVoice(identifier, catalogItem.displayName, spec.creator, spec.id, false));
  // The default voice has already changed here, so an error from this step does not mean that the
  // old voice is still set.
  if (isTalkingAlertsEnabled()) {
    if (auto saved = ensureAlertsMonitorRunning(true, calledFromCLI); !saved) {
      return base::unexpected(notSaved(saved.error()));
    }
  }
  return identifier;
}

SystemVoiceResult<std::string> SystemVoiceController::restoreSystemVoice() {
  // The system's own voice does not depend on the speech extension, so the check of the voice
  // lists is left out.
  ASSIGN_OR_RETURN(const VoiceSpec spec,
                   verifiedVoiceSpec(platform::kSystemVoiceIdentifier, false));
  // The final true stores zeros as the alert voice, which selectedAlertVoiceID reads as no voice
  // chosen.
  return applySystemVoice(platform::kSystemVoiceIdentifier, platform::kSystemVoiceName,
                          spec.creator, spec.id, true);
}

// Finds the creator and id for an identifier, asking a separate run of the application first and
// this process second. The answer is accepted only if converting the numbers back gives the same
// identifier, since the numbers are what gets stored.
SystemVoiceResult<VoiceSpec> SystemVoiceController::verifiedVoiceSpec(
    const std::string& identifier, bool requireNeuralAvailable) {
  if (requireNeuralAvailable) {
    // The two speech interfaces keep their own lists, and one may know the voice before the other.
    // The error text names the state of both, to show which one lags behind.
    const auto voices = s_.speechSystem.speechVoices();
    const bool avOK = std::any_of(voices.begin(), voices.end(), [&](const auto& v) {
      return v.identifier == identifier;
    });
    const bool nsOK = contains(availableNSVoices(), identifier);
    if (!avOK || !nsOK) {
      return base::unexpected(diagnosticError(
          10, "Voice " + identifier + " is not registered yet (avOK=" + truth(avOK) +
                  ", nsOK=" + truth(nsOK) + ")"));
    }
  }

  std::optional<VoiceSpecLookup> lookup;
  if (const auto executable = applicationExecutable()) {
    const auto probe = runProcess(*executable, {"--probe-voice-spec", identifier}, kProbeTimeout);
    // A failed run or an unreadable answer leaves `lookup` empty, and so does a missing
    // executable; all three lead to the lookup in this process.
    if (probe.status == 0) lookup = parseVoiceSpecProbe(probe.output);
  }
  if (!lookup) {
    auto& speech = *s_.libraries.speech;
    // Tested beforehand so that missing functions are reported as error 11 and not as a lookup
    // that failed to match.
    if (speech.symbol("MakeVoiceSpecForIdentifierString") == nullptr ||
        speech.symbol("CopyIdentifierStringForVoiceSpec") == nullptr) {
      return base::unexpected(SystemVoiceError{SystemVoiceError::kDomain, 11,
                                               "Unable to load SpeechSynthesis VoiceSpec symbols"});
    }
    lookup = inProcessLookupVoiceSpec(identifier);
  }

  // The round trip guards against a spec that belongs to some other voice.
  if (lookup->creator != 0 && lookup->rc != 0 && lookup->roundTrip == identifier) {
    return VoiceSpec{lookup->creator, lookup->id};
  }
  return base::unexpected(diagnosticError(
      12, "VoiceSpec lookup failed to match " + identifier + " (rc=" +
              std::to_string(lookup->rc) + ", creator=" + std::to_string(lookup->creator) +
              ", id=" + std::to_string(lookup->id) +
              ", roundTrip=" + lookup->roundTrip.value_or("nil") + ")"));
}

VoiceSpecLookup SystemVoiceController::inProcessLookupVoiceSpec(const std::string& identifier) {
  auto& speech = *s_.libraries.speech;
  auto* make = platform::lookup<system_functions::MakeVoiceSpecForIdentifierString>(
      speech, "MakeVoiceSpecForIdentifierString");
  auto* copy = platform::lookup<system_functions::CopyIdentifierStringForVoiceSpec>(
      speech, "CopyIdentifierStringForVoiceSpec");
  // Both functions are needed, since a spec without its way back could not be compared with the
  // identifier.
  if (make == nullptr || copy == nullptr) return {};
  VoiceSpec spec;
  const int32_t rc = make(identifier.c_str(), &spec);
  VoiceSpecLookup lookup{rc, spec.creator, spec.id, std::nullopt};
  if (char* back = copy(&spec)) {
    // Copies the text before the buffer, which this method has to release, is freed.
    lookup.roundTrip = back;
    std::free(back);
  }
  return lookup;
}

// Writes the voice, announces it and reads the default voice back, once per candidate id, until
// the system reports the wanted voice. The alert voice and the Spoken Content voice follow after
// that success, so a switch that fails leaves both untouched.
SystemVoiceResult<std::string> SystemVoiceController::applySystemVoice(
    const std::string& identifier, const std::string& displayName, uint32_t creator, uint32_t id,
    bool resetTalkingAlertsToZero) {
  // An id with the top bit set is tried first as the negative number its
  // bits make, then as the unsigned number.
  std::vector<int64_t> candidates;
  if (id < (uint32_t{1} << 31)) {
    candidates = {id};
  } else {
    // For 0x80000001 the candidates are -2147483647 and then 2147483649; an id such as 200 has one
    // form and one attempt.
    candidates = {static_cast<int32_t>(id), id};
  }
  // The creator has a single form, the signed one, which matches how the alert voice's numbers are
  // stored.
  const std::string creatorText = std::to_string(static_cast<int32_t>(creator));
  bool switched = false;
  for (const int64_t candidate : candidates) {
    // A write the preferences tool could not store fails the switch with
    // what the tool said (the file and the system's reason).
    for (const std::vector<std::string>& write : {
             // Creator, id and name describe one voice together, so every attempt writes all three
             // before anything is announced. A failure stops at that key, and the keys written
             // before it keep their new values.
             std::vector<std::string>{"write", kVoicePrefsDomain, "SelectedVoiceCreator", "-int",
                                      creatorText},
             std::vector<std::string>{"write", kVoicePrefsDomain, "SelectedVoiceID", "-int",
                                      std::to_string(candidate)},
             std::vector<std::string>{"write", kVoicePrefsDomain, "SelectedVoiceName", "-string",
                                      displayName},
         }) {
      const platform::ProcessResult written = runProcess(kDefaults, write, kToolTimeout);
      if (written.status != 0) {
        return base::unexpected(SystemVoiceError{SystemVoiceError::kDomain,
                                                 SystemVoiceError::kNotSaved, written.output});
      }
    }
    // The announcement and the daemon's restart come before the reading, because otherwise the
    // answer could still be the old voice.
    postSpeechNotificationsAndRestartDaemon();
    const auto current = readSystemDefaultVoiceID();
    // The system's answer decides whether this form of the id was understood; successful writes
    // alone do not prove it.
    if (current && defaultVoiceIdentifier(*current) == identifier) {
      switched = true;
      break;
    }
  }
  if (!switched) {
    const auto current = readSystemDefaultVoiceID();
    return base::unexpected(SystemVoiceError{
        SystemVoiceError::kDomain, 14,
        "NSSpeechSynthesizer.defaultVoice did not switch to " + identifier +
            " (current: " + current.value_or("nil") + ")"});
  }
  const platform::SaveResult saved = resetTalkingAlertsToZero
                                         ? writeTalkingAlertsVoiceSpec(0, 0)
                                         : writeTalkingAlertsVoiceSpec(creator, id);
  // The system voice has been switched by now, but the caller still learns that the alert voice
  // was not saved.
  if (!saved) return base::unexpected(notSaved(saved.error()));
  // Gives no result, so a system without these settings does not fail the switch.
  updateAXSpokenContent(identifier);
  // The second announcement is needed because the alert voice was stored after the first one.
  postSpeechNotificationsAndRestartDaemon();
  return identifier;
}

// Sets the voice through a library that is opened on demand. A missing library, function or
// settings object ends the method quietly, and the rest of the switch stands.
void SystemVoiceController::updateAXSpokenContent(const std::string& identifier) {
  if (!s_.libraries.openAccessibilityUtilities) return;
  // Held until the method returns, because the functions and the settings object used below come
  // from this library.
  const std::unique_ptr<platform::Library> library = s_.libraries.openAccessibilityUtilities();
  if (!library) return;
  auto* sharedInstance = platform::lookup<system_functions::AXSettingsSharedInstance>(
      *library, "AXSettingsSharedInstance");
  void* settings = sharedInstance ? sharedInstance() : nullptr;
  if (settings == nullptr) return;
  auto* setVoice =
      platform::lookup<system_functions::AXSettingsSetSpeechVoiceIdentifierForLanguageSource>(
          *library, "AXSettingsSetSpeechVoiceIdentifierForLanguageSource");
  if (setVoice == nullptr) return;
  // The voice is set for the regional and the plain language code separately, one call for each.
  for (const char* language : {"en-US", "en"}) {
    setVoice(settings, identifier.c_str(), language, kSpokenContentSource);
  }
}

}  // namespace quorrel
