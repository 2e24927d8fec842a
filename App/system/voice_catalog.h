// The application's six neural voices, and the values the registration and
// the default-voice switch hand back.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// The six voices in their fixed order; the first is the default voice
// everywhere.
inline const std::array<VoiceCatalogItem, 6> kNeuralVoiceCatalog = {{
    {"arvelle", "Arvelle (Neural)", "com.tanwhisk.quorrel.provider.arvelle", "Female",
     "Warm, clear cadence \u00B7 Default alert voice"},
    {"tovin", "Tovin (Neural)", "com.tanwhisk.quorrel.provider.tovin", "Male",
     "Grounded, conversational male"},
    {"linnow", "Linnow (Neural)", "com.tanwhisk.quorrel.provider.linnow", "Female",
     "Expressive & natural for longer speech"},
    {"quessa", "Quessa (Neural)", "com.tanwhisk.quorrel.provider.quessa", "Female",
     "Calm, bright tone for desktop alerts"},
    {"dorrick", "Dorrick (Neural)", "com.tanwhisk.quorrel.provider.dorrick", "Male",
     "Steady & articulate"},
    {"halvin", "Halvin (Neural)", "com.tanwhisk.quorrel.provider.halvin", "Male",
     "Deep, relaxed baritone"},
}};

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
