/*
 * Checks the picker and indicator logic by plain calls, mostly against tables of inputs and
 * expected results. The delay cases run over the real option list, then over an empty one and one
 * in descending order. The phrase cases build one list and look modes up in it, so the expected
 * positions follow from the order of its entries.
 */
#include "App/shell/content_view_logic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorrel {
namespace {

using Mode = TalkingAlertsPhraseMode;

TEST(DelayPicker, ShowsTheNearestOptionAndTheEarlierOneOnATie) {
  const double inf = std::numeric_limits<double>::infinity();
  // At 9.2e18 neighbouring doubles lie 1024 apart, so without the clamp subtracting any option
  // would change nothing, all would tie and the first, 0, would win.
  const struct {
    double stored;
    double shown;
  } cases[] = {
      {10, 5},  {45, 30},   {12, 15},  {0, 0},   {-4, 0},          {17.5, 15},
      {25, 20}, {1e300, 60}, {9.2e18, 60}, {3, 1},    {20, 20}, {std::nan(""), 20}, {inf, 20},
      {-inf, 20},
  };
  for (const auto& k : cases) EXPECT_EQ(nearestDelayOption(kDelayOptions, k.stored), k.shown) << k.stored;
  EXPECT_EQ(nearestDelayOption({}, 3), 20);
  const double two[] = {30, 10};
  // Both options are 10 away from 20; 30 wins because it comes first, not because of its size.
  EXPECT_EQ(nearestDelayOption(two, 20), 30);
}

TEST(DelayPicker, EntriesReadAsWholeSeconds) {
  std::vector<std::string> labels;
  for (double option : kDelayOptions) labels.push_back(delayOptionLabel(option));
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Immediate (0s)", "1s", "5s", "15s", "20s", "30s", "60s"}));
  // The fraction is cut off, not rounded.
  EXPECT_EQ(delayOptionLabel(7.9), "7s");
}

TEST(PhrasePicker, QuotedPhrasesThenADividerAndTheThreeListModes) {
  const auto entries = phrasePickerEntries({"Alert!", "Attention!", "Excuse me!", "Pardon me!"});
  const std::vector<PhrasePickerEntry> expected{
      {"\"Alert!\"", Mode::fixedPhrase(0)},
      {"\"Attention!\"", Mode::fixedPhrase(1)},
      {"\"Excuse me!\"", Mode::fixedPhrase(2)},
      {"\"Pardon me!\"", Mode::fixedPhrase(3)},
      {"", std::nullopt},
      {"App Name (\"Alert from Calendar\")", Mode::appName()},
      {"Rotate through phrase list", Mode::cycleList()},
      {"Random phrase from list", Mode::randomList()},
  };
  EXPECT_EQ(entries, expected);
  EXPECT_EQ(phrasePickerSelection(entries, Mode::fixedPhrase(3)), 3u);
  EXPECT_EQ(phrasePickerSelection(entries, Mode::randomList()), 7u);
  // Four phrases take positions 0 to 3, so 4 matches no entry.
  EXPECT_EQ(phrasePickerSelection(entries, Mode::fixedPhrase(4)), std::nullopt);
  // Without phrases the divider and the three list modes remain.
  EXPECT_EQ(phrasePickerEntries({}).size(), 4u);
}

TEST(MonitorIndicator, BadgeOnceAlertsCanBeReadWarningOtherwiseNothingWhileOff) {
  const struct {
    bool on, trusted, readable;
    MonitorIndicator shown;
  } cases[] = {
      {false, false, false, MonitorIndicator::none}, {false, true, true, MonitorIndicator::none},
      {true, false, false, MonitorIndicator::warning}, {true, true, false, MonitorIndicator::badge},
      {true, false, true, MonitorIndicator::badge},  {true, true, true, MonitorIndicator::badge},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(monitorIndicator(k.on, k.trusted, k.readable), k.shown)
        << k.on << k.trusted << k.readable;
  }
}

}  // namespace
}  // namespace quorrel
