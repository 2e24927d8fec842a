// The system's speech registry as a process sees it: the voices every
// program may speak with (provider plug-ins' voices included), the older
// speech interface's voice list and default voice, and the reload of
// provider voices.
//
// Linux has no such registry, so StandInSpeechSystem keeps one in a state
// folder shared by the user's processes; the system tools that change it are
// answered by SpeechSystemToolRunner (speech_system_tools.h).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/call_log.h"
#include "platform/preferences.h"

namespace platform {

struct SpeechVoice {
  std::string identifier;
  std::string name;
  std::string language;
  std::string gender;

  bool operator==(const SpeechVoice&) const = default;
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
};

// The voices of the provider plug-in in a folder (empty when it cannot be
// loaded).
using VoiceLister = std::function<std::vector<SpeechVoice>(const std::filesystem::path&)>;

// The registry on Linux. Its state is the file "registry.plist" in the state
// folder (registered plug-ins with their voices, enabled plug-in
// identifiers, registered applications), read afresh by every call and
// replaced atomically by every change. The system's own voice is always
// there. The default voice follows the voice preferences: the voice whose
// name is "SelectedVoiceName" of "com.apple.speech.voice.prefs", else the
// system's own voice.
class StandInSpeechSystem final : public SpeechSystem {
 public:
  static constexpr char kVoicePrefsDomain[] = "com.apple.speech.voice.prefs";
  static const SpeechVoice& systemVoice();

  StandInSpeechSystem(std::filesystem::path stateFolder, Preferences& preferences,
                      VoiceLister lister);

  std::vector<SpeechVoice> speechVoices() override;
  std::optional<std::vector<std::string>> legacyVoiceIdentifiers() override;
  std::optional<std::string> legacyDefaultVoice() override;
  void updateSpeechVoices() override;

  // Registers the plug-in in `folder` and lists its voices (again when it
  // was registered before).
  void addPlugin(const std::filesystem::path& folder);
  // Marks the plug-in `identifier` as enabled.
  void enablePlugin(const std::string& identifier);
  // Records an application bundle as registered.
  void registerApplication(const std::filesystem::path& bundle);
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
  };
  State readLocked() const;
  void writeLocked(const State& state) const;

  std::filesystem::path stateFile_;
  Preferences& preferences_;
  VoiceLister lister_;
  mutable std::mutex mu_;
};

// The fake: fields the test sets; every reload is counted and added to the
// call log as "updateSpeechVoices".
class FakeSpeechSystem final : public SpeechSystem {
 public:
  explicit FakeSpeechSystem(std::shared_ptr<CallLog> log = std::make_shared<CallLog>())
      : log_(std::move(log)) {}

  std::vector<SpeechVoice> speechVoices() override { return voices; }
  std::optional<std::vector<std::string>> legacyVoiceIdentifiers() override { return legacy; }
  std::optional<std::string> legacyDefaultVoice() override { return defaultVoice; }
  void updateSpeechVoices() override {
    ++updates;
    log_->add("updateSpeechVoices");
  }

  std::vector<SpeechVoice> voices;
  std::optional<std::vector<std::string>> legacy;
  std::optional<std::string> defaultVoice;
  int updates = 0;

 private:
  std::shared_ptr<CallLog> log_;
};

}  // namespace platform
