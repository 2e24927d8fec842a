// The system's spoken-alert preferences: the keys of the general speech
// domain, read into TalkingAlertsSettings and written back.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "App/system/speech_settings_names.h"
#include "App/system/system_functions.h"
#include "App/system/system_voice_controller.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace quorrel {
namespace {

using namespace speech_settings;

// The same key strings serve the reading and the writing methods below, and changing one loses
// sight of the value already stored under the old key.
constexpr char kSpeakTextFlag[] = "TalkingAlertsSpeakTextFlag";
constexpr char kSpeakPhraseFlag[] = "TalkingAlertsSpeakPhraseFlag";
constexpr char kPhraseSelectionStrategy[] = "TalkingAlertsPhraseSelectionStrategy";
constexpr char kSelectedPhraseIndex[] = "TalkingAlertsSelectedPhraseIndex";
constexpr char kStartDelay[] = "TalkingAlertsStartDelay";
constexpr char kCustomPhraseArray[] = "TalkingAlertsCustomPhraseArray";
constexpr char kSelectedVoiceCreator[] = "TalkingAlertsSelectedVoiceCreator";
constexpr char kSelectedVoiceID[] = "TalkingAlertsSelectedVoiceID";

// Reading compares the stored number with cycle and random alone, so 0 and every other number,
// such as 7 or -1, gives the fixed phrase mode.
constexpr int32_t kStrategyFixed = 0;
constexpr int32_t kStrategyCycle = 1;
constexpr int32_t kStrategyRandom = 2;
// Zero-based: with the four fallback phrases, 3 picks "Pardon me!".
constexpr int32_t kDefaultPhraseIndex = 3;
constexpr double kDefaultStartDelay = 20.0;

const std::vector<std::string>& fallbackPhrases() {
  static const std::vector<std::string> phrases{"Alert!", "Attention!", "Excuse me!",
                                                "Pardon me!"};
  return phrases;
}

// The phrases of a null-terminated array handed over by the system, freed
// here; nothing when there is no array or a phrase is not UTF-8.
std::optional<std::vector<std::string>> takePhraseArray(char** array) {
  // No array means there is nothing to free, and the caller moves on to its next source.
  if (array == nullptr) return std::nullopt;
  std::vector<std::string> phrases;
  bool allText = true;
  for (char** p = array; *p != nullptr; ++p) {
    if (base::utf8::is_valid(*p)) {
      phrases.emplace_back(*p);
    } else {
      // The loop goes on after a bad phrase because the remaining strings still have to be freed;
      // the flag makes the whole list be dropped afterwards.
      allText = false;
    }
    std::free(*p);
  }
  std::free(array);
  if (!allText) return std::nullopt;
  return phrases;
}

// Whether `text` contains "pardon" in any letter case.
bool containsPardon(std::string_view text) {
  constexpr std::string_view kNeedle = "pardon";
  // Just the characters of `text` are lowered, so the needle itself must stay in lower case.
  // "PARDON ME, please!" matches.
  return std::search(text.begin(), text.end(), kNeedle.begin(), kNeedle.end(),
                     [](char a, char b) { return base::ascii_lower(a) == b; }) != text.end();
}

}  // namespace

void SystemVoiceController::reloadGeneralPreferences() {
  // Without changes of this process a synchronisation only reads.
  (void)s_.preferences.synchronize(kGeneralPrefsDomain);
}

bool SystemVoiceController::isTalkingAlertsEnabled() {
  reloadGeneralPreferences();
  // A stored false is an answer too and ends the search here. A value that is not a boolean, such
  // as the number 0, counts as absent and leaves the question to the system function.
  if (const auto flag =
          platform::boolValue(s_.preferences.copyValue(kSpeakTextFlag, kGeneralPrefsDomain))) {
    return *flag;
  }
  if (auto* enabled = platform::lookup<system_functions::TalkingAlertsEnabled>(
          *s_.libraries.speech, "TalkingAlertsEnabled")) {
    return enabled() != 0;
  }
  return false;
}

// Tries the user's own phrases, then the system's list, then the built-in one, and takes the first
// that is not empty. The result therefore has at least one phrase, whichever source it comes from.
std::vector<std::string> SystemVoiceController::availablePhrases() {
  reloadGeneralPreferences();
  // An array holding anything but strings, such as "One!" followed by the number 2, counts as
  // absent as a whole.
  if (auto custom = platform::stringArrayValue(
          s_.preferences.copyValue(kCustomPhraseArray, kGeneralPrefsDomain));
      custom && !custom->empty()) {
    return std::move(*custom);
  }
  if (auto* copy = platform::lookup<system_functions::SUCopyPhraseArrayFromDisk>(
          *s_.libraries.speechObjects, "SUCopyPhraseArrayFromDisk")) {
    if (auto phrases = takePhraseArray(copy()); phrases && !phrases->empty()) {
      return std::move(*phrases);
    }
  }
  return fallbackPhrases();
}

TalkingAlertsSettings SystemVoiceController::readTalkingAlertsSettings() {
  auto& prefs = s_.preferences;
  reloadGeneralPreferences();
  TalkingAlertsSettings settings;
  // The phrases have to be loaded before the index is read, because their number sets the upper
  // limit for it below.
  settings.phrases = availablePhrases();
  settings.speakAnnouncementsEnabled = isTalkingAlertsEnabled();

  const bool phraseFlag =
      platform::boolValue(prefs.copyValue(kSpeakPhraseFlag, kGeneralPrefsDomain)).value_or(true);
  // Fractions are cut off, so 2.9 reads as 2 and means random. A number too large for 32 bits does
  // not wrap round: 2^32 + 1 is not taken for 1 (cycle) and ends as a fixed phrase.
  const int32_t strategy =
      platform::truncatedInt32Value(prefs.copyValue(kPhraseSelectionStrategy, kGeneralPrefsDomain))
          .value_or(kStrategyCycle);
  const int32_t index =
      platform::truncatedInt32Value(prefs.copyValue(kSelectedPhraseIndex, kGeneralPrefsDomain))
          .value_or(kDefaultPhraseIndex);
  // Signed 64-bit arithmetic keeps the subtraction and the comparison with a negative index
  // correct. With four phrases the last position is 3, so a stored 9 becomes 3 and -5 becomes 0.
  // The maximum is applied last, so the result could not be negative even for an empty list.
  const int64_t lastPhrase = static_cast<int64_t>(settings.phrases.size()) - 1;
  const int64_t clamped = std::max<int64_t>(std::min<int64_t>(index, lastPhrase), 0);

  // The flag outranks the strategy: when it is false, a stored strategy of 2 has no effect.
  if (!phraseFlag) {
    settings.phraseMode = TalkingAlertsPhraseMode::appName();
  } else if (strategy == kStrategyCycle) {
    settings.phraseMode = TalkingAlertsPhraseMode::cycleList();
  } else if (strategy == kStrategyRandom) {
    settings.phraseMode = TalkingAlertsPhraseMode::randomList();
  } else {
    settings.phraseMode = TalkingAlertsPhraseMode::fixedPhrase(clamped);
  }
  // The delay is passed on as stored, so a negative number written by another program reaches the
  // caller unchanged; the lower limit of zero is applied when writing.
  settings.startDelaySeconds =
      platform::doubleValue(prefs.copyValue(kStartDelay, kGeneralPrefsDomain))
          .value_or(kDefaultStartDelay);
  return settings;
}

std::optional<std::string> SystemVoiceController::selectedAlertVoiceID() {
  auto& prefs = s_.preferences;
  reloadGeneralPreferences();
  // Unlike the strategy and index, these numbers must fit exactly: 200.0 is accepted, while 2.5 or
  // 2^31 makes the voice absent. A pair of zeros, which restoring the system voice writes, also
  // means that no alert voice is chosen.
  const auto creator =
      platform::exactInt32Value(prefs.copyValue(kSelectedVoiceCreator, kGeneralPrefsDomain));
  const auto id = platform::exactInt32Value(prefs.copyValue(kSelectedVoiceID, kGeneralPrefsDomain));
  if (!creator || !id || (*creator == 0 && *id == 0)) return std::nullopt;
  auto* copy = platform::lookup<system_functions::CopyIdentifierStringForVoiceSpec>(
      *s_.libraries.speech, "CopyIdentifierStringForVoiceSpec");
  if (copy == nullptr) return std::nullopt;
  // The preferences hold signed numbers, and the casts recover the unsigned bits: a stored -1
  // becomes 0xFFFFFFFF.
  const VoiceSpec spec{static_cast<uint32_t>(*creator), static_cast<uint32_t>(*id)};
  char* identifier = copy(&spec);
  if (identifier == nullptr) return std::nullopt;
  // The returned string belongs to this method, so its text is copied before the buffer is freed.
  std::string result(identifier);
  std::free(identifier);
  return result;
}

// Limits the value to the 32-bit signed range, so that 2^40 is stored as 2147483647, and leaves
// saving to the caller, which synchronises once after all its keys are set.
void SystemVoiceController::writeGeneralNumber(const char* key, int64_t value) {
  const int64_t clamped = std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                              std::numeric_limits<int32_t>::max());
  s_.preferences.setValue(key, platform::PropertyValue(clamped), kGeneralPrefsDomain);
}

platform::SaveResult SystemVoiceController::setSpeakAnnouncementsEnabled(bool enabled,
                                                                         bool calledFromCLI) {
  s_.preferences.setValue(kSpeakTextFlag, platform::PropertyValue(enabled), kGeneralPrefsDomain);
  // The value has to be saved before the change is announced, since whoever reacts to the
  // notifications reads the stored preferences. A failed save returns here, with nothing announced
  // and the monitor left as it was.
  RETURN_IF_ERROR(s_.preferences.synchronize(kGeneralPrefsDomain));
  postSpeechNotificationsAndRestartDaemon();
  return ensureAlertsMonitorRunning(enabled, calledFromCLI);
}

platform::SaveResult SystemVoiceController::setTalkingAlertsPhraseMode(
    const TalkingAlertsPhraseMode& mode) {
  using Kind = TalkingAlertsPhraseMode::Kind;
  auto& prefs = s_.preferences;
  // The app name mode changes this flag alone, so the earlier strategy and index remain stored.
  prefs.setValue(kSpeakPhraseFlag, platform::PropertyValue(mode.kind() != Kind::appName),
                 kGeneralPrefsDomain);
  switch (mode.kind()) {
    case Kind::appName:
      break;
    case Kind::cycleList:
      writeGeneralNumber(kPhraseSelectionStrategy, kStrategyCycle);
      break;
    case Kind::randomList:
      writeGeneralNumber(kPhraseSelectionStrategy, kStrategyRandom);
      break;
    case Kind::fixedPhrase:
      writeGeneralNumber(kPhraseSelectionStrategy, kStrategyFixed);
      // Negative indexes become 0 here. An index past the end of the phrase list is stored as it
      // is and limited when the settings are read, when the list is known.
      writeGeneralNumber(kSelectedPhraseIndex, std::max<int64_t>(mode.index(), 0));
      break;
  }
  RETURN_IF_ERROR(prefs.synchronize(kGeneralPrefsDomain));
  postSpeechNotificationsAndRestartDaemon();
  return {};
}

platform::SaveResult SystemVoiceController::setTalkingAlertsStartDelay(double seconds) {
  // NaN needs its own test because it compares false with everything, so std::max(NaN, 0.0) would
  // return NaN.
  const double stored = std::isnan(seconds) ? 0.0 : std::max(seconds, 0.0);
  s_.preferences.setValue(kStartDelay, platform::PropertyValue(stored), kGeneralPrefsDomain);
  RETURN_IF_ERROR(s_.preferences.synchronize(kGeneralPrefsDomain));
  postSpeechNotificationsAndRestartDaemon();
  return {};
}

// Saves the pair but announces nothing; applySystemVoice posts the notifications after calling it.
platform::SaveResult SystemVoiceController::writeTalkingAlertsVoiceSpec(uint32_t creator,
                                                                        uint32_t id) {
  // The cast to a signed number comes before the limiting in writeGeneralNumber. Without it,
  // 0xFFFFFFFF would be cut to 2147483647; with it, -1 is stored and selectedAlertVoiceID gets the
  // original bits back.
  writeGeneralNumber(kSelectedVoiceCreator, static_cast<int32_t>(creator));
  writeGeneralNumber(kSelectedVoiceID, static_cast<int32_t>(id));
  return s_.preferences.synchronize(kGeneralPrefsDomain);
}

std::string SystemVoiceController::sampleAnnouncementText(const TalkingAlertsSettings& settings) {
  using Kind = TalkingAlertsPhraseMode::Kind;
  const std::vector<std::string>& phrases = settings.phrases;
  switch (settings.phraseMode.kind()) {
    case Kind::appName:
      return "Alert from Calendar! Team Sync in 5 minutes.";
    case Kind::cycleList:
    case Kind::randomList: {
      // In both list modes the sample uses the first phrase containing "pardon", else the first
      // phrase, else a built-in one for an empty list.
      auto pardon = std::find_if(phrases.begin(), phrases.end(), containsPardon);
      const std::string phrase = pardon != phrases.end() ? *pardon
                                 : phrases.empty()       ? std::string("Pardon me!")
                                                         : phrases.front();
      return phrase + " Excuse me, here's a notification. Calendar event: Team Sync.";
    }
    case Kind::fixedPhrase: {
      // The settings may come from a caller with an unchecked index, so both ends are tested: with
      // four phrases, 4 and -1 give the built-in phrase.
      const int64_t i = settings.phraseMode.index();
      const std::string phrase = i >= 0 && i < static_cast<int64_t>(phrases.size())
                                     ? phrases[static_cast<size_t>(i)]
                                     : std::string("Pardon me!");
      return phrase + " Calendar event: Team Sync.";
    }
  }
  return {};
}

}  // namespace quorrel
