// What the main window's content view shows, worked out without a window
// toolkit: the delay picker's entries and shown selection, the phrase
// picker's entries, and whether the monitor badge or the permission warning
// is shown.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "App/system/talking_alerts.h"

namespace quorrel {

// The delay picker's entries, in seconds.
inline constexpr std::array<double, 7> kDelayOptions = {0, 1, 5, 15, 20, 30, 60};

// The option nearest to `seconds` (on a tie the earlier one); 20 when there
// are no options. A value that is not finite counts as 20.
double nearestDelayOption(std::span<const double> options, double seconds);
// "Immediate (0s)" for 0, else the whole seconds and "s" ("15s").
std::string delayOptionLabel(double seconds);

// One entry of the phrase picker; an entry without a mode is a divider.
struct PhrasePickerEntry {
  std::string label;
  std::optional<TalkingAlertsPhraseMode> mode;

  bool operator==(const PhrasePickerEntry&) const = default;
};
// Each phrase in double quotes (a fixed phrase at its position), a divider,
// then the app-name, rotating and random modes.
std::vector<PhrasePickerEntry> phrasePickerEntries(const std::vector<std::string>& phrases);
// The position of the entry standing for `mode`, or nothing.
std::optional<size_t> phrasePickerSelection(const std::vector<PhrasePickerEntry>& entries,
                                            const TalkingAlertsPhraseMode& mode);

// Next to the status lines: nothing while spoken alerts are off; the badge
// once the monitor can read alerts (accessibility trust or the database);
// else the permission warning.
enum class MonitorIndicator { none, badge, warning };
MonitorIndicator monitorIndicator(bool speakAlertsEnabled, bool axTrusted, bool dbReadable);

}  // namespace quorrel
