// The system's speech registry as a process sees it: the voices every
// program may speak with (provider plug-ins' voices included), the older
// speech interface's voice list and default voice, and the reload of
// provider voices.
//
// Linux has no such registry, so StandInSpeechSystem keeps one in a state
// folder shared by the user's processes; the system tools that change it are
// answered by SpeechSystemToolRunner (speech_system_tools.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/preferences.h"

namespace platform {

// The system's own voice: always offered, and the default voice where no
// other is chosen.
inline constexpr char kSystemVoiceIdentifier[] = "com.apple.voice.compact.en-US.Samantha";
inline constexpr char kSystemVoiceName[] = "Samantha";

struct SpeechVoice {
  std::string identifier;
  std::string name;
  std::string language;
  std::string gender;

  bool operator==(const SpeechVoice&) const = default;
};

// The system's two-number VoiceSpec of a voice.
struct SpeechVoiceSpec {
  uint32_t creator = 0;
  uint32_t id = 0;

  bool operator==(const SpeechVoiceSpec&) const = default;
};

class SpeechSystem {
 public:
  virtual ~SpeechSystem() = default;
  // The voices every program may speak with.
  virtual std::vector<SpeechVoice> speechVoices() = 0;
  // The identifiers of the older speech interface's voice list; nothing when
  // that interface is missing.
  virtual std::optional<std::vector<std::string>> legacyVoiceIdentifiers() = 0;
  // The older speech interface's default voice identifier.
  virtual std::optional<std::string> legacyDefaultVoice() = 0;
  // Asks the provider plug-ins for their voices afresh.
  virtual void updateSpeechVoices() = 0;
  // Reads the registry as the calls above do: an error naming its file and
  // the reason when the file is there but cannot be read, which the calls
  // above take for a registry of no voices but the system's own.
  virtual SaveResult readRegistry() = 0;
};

// The voices of the provider plug-in in a folder (empty when it cannot be
// loaded).
using VoiceLister = std::function<std::vector<SpeechVoice>(const std::filesystem::path&)>;

// The registry on Linux. Its state is the file "registry.plist" in the state
// folder (registered plug-ins with their voices, enabled plug-in
// identifiers, registered applications), read afresh by every call (a
// registry that cannot be read lists nothing) and changed under the file's
// lock shared by every process (FileLock): read, changed and replaced
// atomically, in the property-list form it was in. A change fails, leaving the file untouched, when the file
// exists but cannot be read or stored. The system's own voice is always
// there.
//
// Every voice has the VoiceSpec `voiceSpecOf` its identifier:
//   creator  the four-character code of the identifier's vendor, its second
//            dot-separated label (the first when it has one only), cut or
//            padded with spaces to four bytes, the first byte highest:
//            "appl" (0x6170706C) for "com.apple.voice.compact.en-US.Samantha",
//            "tanw" (0x74616E77) for "com.tanwhisk.quorrel.provider.tovin";
//   id       the 32-bit FNV-1a hash of the identifier's bytes (0x588D28A8
//            for the system's own voice, 0xC3006FC0 for the one above).
// Preferences keep these numbers, so they never change.
//
// The default voice follows the voice preferences of
// "com.apple.speech.voice.prefs": the voice whose VoiceSpec is
// "SelectedVoiceCreator" and "SelectedVoiceID" (integers of which the low 32
// bits count, so an id written as a negative number names the same voice
// as its unsigned value), else the voice whose name is "SelectedVoiceName",
// else the system's own voice.
class StandInSpeechSystem final : public SpeechSystem {
 public:
  static constexpr char kVoicePrefsDomain[] = "com.apple.speech.voice.prefs";
  static const SpeechVoice& systemVoice();
  // The user's state folder: "quorrel/speech-system" in the data folder.
  static std::optional<std::filesystem::path> userStateFolder(const UserDirs& dirs);
  // The VoiceSpec of a voice with this identifier (see above).
  static SpeechVoiceSpec voiceSpecOf(std::string_view identifier);

  StandInSpeechSystem(std::filesystem::path stateFolder, Preferences& preferences,
                      VoiceLister lister);

  std::vector<SpeechVoice> speechVoices() override;
  std::optional<std::vector<std::string>> legacyVoiceIdentifiers() override;
  std::optional<std::string> legacyDefaultVoice() override;
  void updateSpeechVoices() override;
  SaveResult readRegistry() override;

  // The VoiceSpec of a voice this system offers; nothing for others.
  std::optional<SpeechVoiceSpec> voiceSpecFor(const std::string& identifier);
  // The identifier of the voice this system offers with `spec`; nothing when
  // none has it.
  std::optional<std::string> identifierForVoiceSpec(SpeechVoiceSpec spec);

  // Registers the plug-in in `folder` and lists its voices (again when it
  // was registered before).
  SaveResult addPlugin(const std::filesystem::path& folder);
  // Marks the plug-in `identifier` as enabled.
  SaveResult enablePlugin(const std::string& identifier);
  // Records an application bundle as registered.
  SaveResult registerApplication(const std::filesystem::path& bundle);
  // Lists every registered plug-in's voices afresh (updateSpeechVoices).
  SaveResult refreshVoices();
  // One line per registered plug-in ("<folder> (<n> voices)") and per
  // enabled identifier ("+    <identifier>").
  std::string pluginListing();

 private:
  struct Plugin {
    std::string folder;
    std::vector<SpeechVoice> voices;
  };
  struct State {
    std::vector<Plugin> plugins;
    std::vector<std::string> enabled;
    std::vector<std::string> applications;
    PropertyListForm form = PropertyListForm::kXml;  // the form the file is in
  };
  base::Expected<State, SaveError> readLocked() const;
  // The stored state; empty when it cannot be read.
  State currentLocked() const;
  // Applies `change` to the stored state and stores it.
  SaveResult changeLocked(const std::function<void(State&)>& change);

  std::filesystem::path stateFile_;
  Preferences& preferences_;
  VoiceLister lister_;
  mutable std::mutex mu_;
};

}  // namespace platform
