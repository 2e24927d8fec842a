// The application's six neural voices, and the values the registration and
// the default-voice switch hand back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/bundle/voices.h"

namespace quorrel {

// One neural voice as the application shows and registers it.
struct VoiceCatalogItem {
  std::string shortID;      // the lower-case key, the voice's name in the extension
  std::string displayName;  // the name and " (Neural)", as the extension declares it
  std::string identifier;   // "com.tanwhisk.quorrel.provider." and shortID
  std::string genderLabel;  // "Female" or "Male"
  std::string summary;      // one line for the window

  bool operator==(const VoiceCatalogItem&) const = default;
};

// The window's line about each voice, in the order of kNeuralVoices.
inline constexpr std::string_view kVoiceSummaries[][2] = {
    {"arvelle", "Warm, clear cadence \u00B7 Default alert voice"},
    {"tovin", "Grounded, conversational male"},
    {"linnow", "Expressive & natural for longer speech"},
    {"quessa", "Calm, bright tone for desktop alerts"},
    {"dorrick", "Steady & articulate"},
    {"halvin", "Deep, relaxed baritone"},
};
constexpr bool summariesFollowTheVoices() {
  if (std::size(kVoiceSummaries) != kNeuralVoiceCount) return false;
  for (size_t i = 0; i < kNeuralVoiceCount; ++i) {
    if (kVoiceSummaries[i][0] != kNeuralVoices[i].key) return false;
  }
  return true;
}
static_assert(summariesFollowTheVoices(), "one summary per voice, in the voices' order");

// The six voices in their fixed order; the first is the default voice
// everywhere.
inline const std::array<VoiceCatalogItem, kNeuralVoiceCount> kNeuralVoiceCatalog = [] {
  std::array<VoiceCatalogItem, kNeuralVoiceCount> catalog;
  for (size_t i = 0; i < kNeuralVoiceCount; ++i) {
    const NeuralVoice& voice = kNeuralVoices[i];
    catalog[i] = {std::string(voice.key), std::string(voice.displayName),
                  std::string(kVoiceIdentifierPrefix) + std::string(voice.key),
                  voice.gender == VoiceGender::female ? "Female" : "Male",
                  std::string(kVoiceSummaries[i][1])};
  }
  return catalog;
}();

// What registerExtensionAndWait saw last.
struct RegistrationResult {
  int count = 0;                 // provider voice identifiers seen by the last test
  std::vector<std::string> ids;  // those identifiers, sorted
  std::string diagnostics;       // empty when the six voices became visible
  // What the first registration tool that failed printed (for the stand-in
  // tools: the file that could not be stored and why); nothing when none
  // failed.
  std::optional<std::string> toolFailure = std::nullopt;

  bool operator==(const RegistrationResult&) const = default;
};

// The system's two-number VoiceSpec (laid out as the system's
// own: two 32-bit fields, creator first).
struct VoiceSpec {
  uint32_t creator = 0;
  uint32_t id = 0;

  bool operator==(const VoiceSpec&) const = default;
};

}  // namespace quorrel

template <>
struct std::hash<quorrel::VoiceCatalogItem> {
  size_t operator()(const quorrel::VoiceCatalogItem& item) const noexcept {
    size_t h = 0;
    for (const std::string* s : {&item.shortID, &item.displayName, &item.identifier,
                                 &item.genderLabel, &item.summary}) {
      h = h * 1000003u ^ std::hash<std::string>{}(*s);
    }
    return h;
  }
};
