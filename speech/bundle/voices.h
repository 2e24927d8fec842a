// The six neural voices both hosts offer, in their fixed order: the first is
// the default voice everywhere.
//
//   for (const NeuralVoice& v : kNeuralVoices) offer(v.displayName, v.key);
//   std::string id = std::string(kVoiceIdentifierPrefix) + "tovin";
//
// Each host resolves a request's voice by a rule of its own (the speech
// service and the extension differ on purpose); both walk this table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "speech/provider_abi/quorrel_provider.h"

namespace quorrel {

enum class VoiceGender : int64_t {
  unspecified = QUORREL_VOICE_GENDER_UNSPECIFIED,
  male = QUORREL_VOICE_GENDER_MALE,
  female = QUORREL_VOICE_GENDER_FEMALE,
};

struct NeuralVoice {
  std::string_view key;          // lower case; the extension's identifier of the voice
  std::string_view engineName;   // as the engine and the phrase caches know it
  std::string_view displayName;  // as the system shows it
  VoiceGender gender;
};

inline constexpr NeuralVoice kNeuralVoices[] = {
    {"arvelle", "Arvelle", "Arvelle (Neural)", VoiceGender::female},
    {"tovin", "Tovin", "Tovin (Neural)", VoiceGender::male},
    {"linnow", "Linnow", "Linnow (Neural)", VoiceGender::female},
    {"quessa", "Quessa", "Quessa (Neural)", VoiceGender::female},
    {"dorrick", "Dorrick", "Dorrick (Neural)", VoiceGender::male},
    {"halvin", "Halvin", "Halvin (Neural)", VoiceGender::male},
};
inline constexpr size_t kNeuralVoiceCount = std::size(kNeuralVoices);
inline constexpr const NeuralVoice& kDefaultNeuralVoice = kNeuralVoices[0];

// The system's identifier of a voice: this prefix and the voice's key.
inline constexpr std::string_view kVoiceIdentifierPrefix = QUORREL_PROVIDER_VOICE_PREFIX;

// Whether `identifier` ends with "." and `key`.
constexpr bool endsWithVoiceKey(std::string_view identifier, std::string_view key) {
  return identifier.size() > key.size() && identifier.ends_with(key) &&
         identifier[identifier.size() - key.size() - 1] == '.';
}

}  // namespace quorrel
