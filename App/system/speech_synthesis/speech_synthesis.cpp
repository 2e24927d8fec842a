// The stand-in of the system's speech-synthesis library: the conversion
// between voice identifiers and the system's two-number voice
// VoiceSpecs, which SystemVoiceController finds by name at run time
// (the types are those of App/system/system_functions.h):
//
//   int32_t MakeVoiceSpecForIdentifierString(const char* identifier, VoiceSpec* spec);
//   char* CopyIdentifierStringForVoiceSpec(const VoiceSpec* spec);
//
// It knows the voices the user's stand-in speech system offers: the
// system's own voice and the voices of every registered provider plug-in
// (the older voice list holds the same). It reads that state afresh at each
// call, so a plug-in registered after the library was loaded converts too.
//
// A voice's VoiceSpec is StandInSpeechSystem::voiceSpecOf its
// identifier (platform/speech_system.h):
//   creator  the four-character code of the identifier's vendor, its second
//            dot-separated label: "appl" (0x6170706C) for the system's own
//            voice, "tanw" (0x74616E77) for the provider's six voices;
//   id       the 32-bit FNV-1a hash of the identifier: 0x588D28A8 for
//            "com.apple.voice.compact.en-US.Samantha", 0xC3006FC0 for
//            "com.tanwhisk.quorrel.provider.tovin".
//
// MakeVoiceSpecForIdentifierString fills `spec` and returns 1 for a known
// voice; for any other identifier it returns 0 and leaves `spec` alone.
// CopyIdentifierStringForVoiceSpec returns the identifier of the known voice
// with that VoiceSpec as a string the caller frees with free(), or null
// when there is none. Null arguments give 0 and null; nothing is thrown.
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#include "App/system/system_functions.h"
#include "platform/paths.h"
#include "platform/preferences.h"
#include "platform/speech_system.h"

namespace {

using quorrel::VoiceSpec;
namespace fn = quorrel::system_functions;

// `ask` of the user's stand-in speech system; nothing when the user has no
// folders for it.
template <class Ask>
auto askSpeechSystem(Ask ask) -> decltype(ask(std::declval<platform::StandInSpeechSystem&>())) {
  const platform::UserDirs dirs = platform::UserDirs::fromEnvironment();
  const auto stateFolder = platform::StandInSpeechSystem::userStateFolder(dirs);
  const auto preferencesFolder = platform::FilePreferences::userFolder(dirs);
  if (!stateFolder || !preferencesFolder) return std::nullopt;
  platform::FilePreferences preferences(*preferencesFolder);
  platform::StandInSpeechSystem speechSystem(*stateFolder, preferences, nullptr);
  return ask(speechSystem);
}

}  // namespace

extern "C" int32_t MakeVoiceSpecForIdentifierString(const char* identifier, VoiceSpec* spec) {
  if (identifier == nullptr || spec == nullptr) return 0;
  try {
    const auto found = askSpeechSystem(
        [&](platform::StandInSpeechSystem& s) { return s.voiceSpecFor(identifier); });
    if (!found) return 0;
    *spec = {found->creator, found->id};
    return 1;
  } catch (...) {
    return 0;
  }
}

extern "C" char* CopyIdentifierStringForVoiceSpec(const VoiceSpec* spec) {
  if (spec == nullptr) return nullptr;
  try {
    const auto identifier = askSpeechSystem([&](platform::StandInSpeechSystem& s) {
      return s.identifierForVoiceSpec({spec->creator, spec->id});
    });
    return identifier ? strdup(identifier->c_str()) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

// Exactly the functions SystemVoiceController looks up.
static_assert(std::is_same_v<decltype(MakeVoiceSpecForIdentifierString),
                             fn::MakeVoiceSpecForIdentifierString>);
static_assert(std::is_same_v<decltype(CopyIdentifierStringForVoiceSpec),
                             fn::CopyIdentifierStringForVoiceSpec>);
