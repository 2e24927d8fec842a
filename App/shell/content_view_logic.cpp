/*
 * Stateless functions that turn settings and monitor flags into what the pickers and the indicator
 * show. phrasePickerSelection searches a list such as phrasePickerEntries builds, so the index it
 * returns holds for that list alone.
 */
#include "App/shell/content_view_logic.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "App/shell/voice_registry_model.h"

namespace quorrel {

double nearestDelayOption(std::span<const double> options, double seconds) {
  constexpr double kDefault = 20.0;
  if (options.empty()) return kDefault;
  // This must come before the clamp: NaN would pass through it and make each comparison below
  // false, leaving the first option, and infinity would become the largest one.
  if (!std::isfinite(seconds)) seconds = kDefault;
  // Beyond the options the nearest is the outermost one; clamping first keeps
  // huge values from losing the difference to rounding.
  const auto [low, high] = std::ranges::minmax(options);
  seconds = std::clamp(seconds, low, high);
  double best = options.front();
  for (double option : options) {
    // Strict, so a tie keeps the earlier option: 17.5 is 2.5 from both 15 and 20, and 15 stays.
    if (std::abs(option - seconds) < std::abs(best - seconds)) best = option;
  }
  return best;
}

std::string delayOptionLabel(double seconds) {
  if (seconds == 0) return "Immediate (0s)";
  return std::to_string(static_cast<int64_t>(usableStartDelay(seconds))) + "s";
}

std::vector<PhrasePickerEntry> phrasePickerEntries(const std::vector<std::string>& phrases) {
  std::vector<PhrasePickerEntry> entries;
  for (size_t i = 0; i < phrases.size(); ++i) {
    // The mode holds the phrase's position, not its text, so reordering the phrases changes what a
    // kept mode selects.
    entries.push_back({"\"" + phrases[i] + "\"",
                       TalkingAlertsPhraseMode::fixedPhrase(static_cast<int64_t>(i))});
  }
  entries.push_back({"", std::nullopt});
  entries.push_back({"App Name (\"Alert from Calendar\")", TalkingAlertsPhraseMode::appName()});
  entries.push_back({"Rotate through phrase list", TalkingAlertsPhraseMode::cycleList()});
  entries.push_back({"Random phrase from list", TalkingAlertsPhraseMode::randomList()});
  return entries;
}

std::optional<size_t> phrasePickerSelection(const std::vector<PhrasePickerEntry>& entries,
                                            const TalkingAlertsPhraseMode& mode) {
  for (size_t i = 0; i < entries.size(); ++i) {
    // The divider's empty mode equals no real mode, so it is never selected.
    if (entries[i].mode == mode) return i;
  }
  return std::nullopt;
}

MonitorIndicator monitorIndicator(bool speakAlertsEnabled, bool axTrusted, bool dbReadable) {
  if (!speakAlertsEnabled) return MonitorIndicator::none;
  return axTrusted || dbReadable ? MonitorIndicator::badge : MonitorIndicator::warning;
}

}  // namespace quorrel
