// SystemVoiceController: the application's hand on the system's speech
// settings. It reads and writes the system's spoken-alert preferences,
// registers the speech extension and probes which voices the system offers,
// makes a neural voice (or the system's own) the default voice, and keeps
// the alerts launch agent in step with the spoken-alert switch.
//
// It holds no lock and no state besides its library handles: every
// operation reads the system afresh. Many operations block their thread for
// seconds (child processes, probes, registration waits); on the main thread
// those waits keep the main loop turning.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/system/talking_alerts.h"
#include "App/system/voice_catalog.h"
#include "base/expected.h"
#include "platform/atomic_file.h"
#include "platform/blocking_wait.h"
#include "platform/library.h"
#include "platform/notifier.h"
#include "platform/paths.h"
#include "platform/preferences.h"
#include "platform/process_runner.h"
#include "platform/speech_system.h"

namespace quorrel {

// A failure of a voice change: domain "com.tanwhisk.quorrel", codes 10 to
// 15 (15: a setting could not be stored; the description names the file and
// the system's reason).
struct SystemVoiceError {
  static constexpr char kDomain[] = "com.tanwhisk.quorrel";
  static constexpr int kNotSaved = 15;

  std::string domain = kDomain;
  int code = 0;
  std::string localizedDescription;

  bool operator==(const SystemVoiceError&) const = default;
};

template <class T>
using SystemVoiceResult = base::Expected<T, SystemVoiceError>;

// What the system's VoiceSpec conversion gave for an identifier.
struct VoiceSpecLookup {
  int32_t rc = 0;  // non-zero: the conversion succeeded
  uint32_t creator = 0;
  uint32_t id = 0;
  std::optional<std::string> roundTrip;  // the identifier given back for the VoiceSpec

  bool operator==(const VoiceSpecLookup&) const = default;
};

class SystemVoiceController final : public AlertVoiceSettings {
 public:
  // The libraries whose functions are found at run time.
  struct Libraries {
    std::shared_ptr<platform::Library> speech;         // the speech-synthesis framework
    std::shared_ptr<platform::Library> libSystem;      // notify_post
    std::shared_ptr<platform::Library> speechObjects;  // the system's alert phrases
    // Opens the accessibility utilities afresh at each use.
    std::function<std::unique_ptr<platform::Library>()> openAccessibilityUtilities;

    // The libraries of an installation under `prefix`, each opened on first
    // use: the speech-synthesis framework is the stand-in speech system's
    // library of the install layout (its two
    // VoiceSpec conversions); the others are the system's own
    // paths, which do not open here.
    static Libraries forInstall(const std::filesystem::path& prefix);
  };

  struct Services {
    platform::Preferences& preferences;
    platform::ProcessRunner& runner;
    Libraries libraries;
    platform::Notifier& notifier;
    platform::SpeechSystem& speechSystem;
    platform::BlockingWait wait;
    const platform::Clock& clock;
  };

  struct Paths {
    std::filesystem::path appBundle;        // the application bundle (the install prefix)
    std::filesystem::path extensionBundle;  // the speech extension's bundle folder
    // The application's own executable, run with the probe options.
    std::optional<std::filesystem::path> executable;
    // Where the launch agents live (the user's systemd unit folder); the
    // agent's files are left alone when it is not an absolute path.
    std::filesystem::path launchAgentsFolder;
    uint32_t uid = 0;  // the user's numeric id, for the launch-service targets

    // The paths of an installation under `prefix` (the extension in its
    // plug-in folder) for this user, with `executable`
    // as the program to run (this program's own file, or nothing).
    static Paths forInstall(const std::filesystem::path& prefix, const platform::UserDirs& dirs,
                            std::optional<std::filesystem::path> executable);
  };

  SystemVoiceController(Services services, Paths paths);

  // Spoken-alert preferences. A setter whose change cannot be stored posts
  // nothing and returns what could not be saved.
  bool isTalkingAlertsEnabled() override;
  TalkingAlertsSettings readTalkingAlertsSettings() override;
  std::vector<std::string> availablePhrases();
  std::optional<std::string> selectedAlertVoiceID() override;
  platform::SaveResult setSpeakAnnouncementsEnabled(bool enabled, bool calledFromCLI);
  platform::SaveResult setTalkingAlertsPhraseMode(const TalkingAlertsPhraseMode& mode);
  platform::SaveResult setTalkingAlertsStartDelay(double seconds);
  static std::string sampleAnnouncementText(const TalkingAlertsSettings& settings);

  // System tools and speech notifications.
  platform::ProcessResult runProcess(const std::string& tool, const std::vector<std::string>& args,
                                     double timeoutSeconds);
  void postSpeechNotificationsAndRestartDaemon();

  // Voice probes and the extension's registration.
  std::vector<std::string> registeredNeuralVoiceIDs();
  std::vector<std::string> availableNSVoices();
  std::optional<std::string> readSystemDefaultVoiceID() override;
  std::vector<std::string> inProcessRegisteredNeuralVoiceIDs();
  std::vector<std::string> inProcessAvailableNSVoices();
  std::optional<std::string> inProcessReadSystemDefaultVoiceID();
  // Reads the files the in-process probes read: the speech registry and,
  // with `voicePreferences`, the voice preferences. An error naming the
  // first that is there but cannot be read, and why; the probes themselves
  // take such a file for one that holds nothing.
  platform::SaveResult inProcessReadSpeechSettings(bool voicePreferences);
  RegistrationResult registerExtensionAndWait(double timeoutSeconds);
  std::string collectDiagnostics(const std::string& appPath);

  // The system default voice.
  SystemVoiceResult<std::string> setDefaultVoice(const VoiceCatalogItem& catalogItem,
                                                 bool calledFromCLI);
  // Makes the system's own voice the default voice again, with the
  // spoken-alert voice keys at 0: its VoiceSpec checked, then applied.
  SystemVoiceResult<std::string> restoreSystemVoice();
  SystemVoiceResult<VoiceSpec> verifiedVoiceSpec(const std::string& identifier,
                                                 bool requireNeuralAvailable);
  VoiceSpecLookup inProcessLookupVoiceSpec(const std::string& identifier);
  SystemVoiceResult<std::string> applySystemVoice(const std::string& identifier,
                                                  const std::string& displayName, uint32_t creator,
                                                  uint32_t id, bool resetTalkingAlertsToZero);
  platform::SaveResult writeTalkingAlertsVoiceSpec(uint32_t creator, uint32_t id);
  void updateAXSpokenContent(const std::string& identifier);

  // The alerts launch agent. Failures to write or remove the agent's files
  // (and an executable path no unit can name) are returned; the former
  // agent's steps and the tools' results are not.
  std::string alertsMonitorExecutablePath();
  platform::SaveResult syncAlertsLaunchAgentPlist(bool enabled);
  platform::SaveResult ensureAlertsMonitorRunning(bool enabled, bool calledFromCLI);

  // The agent's file in the launch-agents folder.
  std::filesystem::path alertsLaunchAgentPath() const;

 private:
  std::optional<std::string> applicationExecutable() const;
  std::optional<platform::ProcessResult> runProbe(const std::vector<std::string>& args);
  std::vector<std::string> probedList(const char* option);
  struct Readiness {
    std::vector<std::string> ids;
    bool visible = false;
  };
  Readiness readinessTest();
  SystemVoiceError diagnosticError(int code, const std::string& text);
  std::string serviceTarget(const std::string& label) const;
  std::string domainTarget() const;
  void writeGeneralNumber(const char* key, int64_t value);
  // Reads the general domain afresh.
  void reloadGeneralPreferences();
  // Runs a registration tool, keeping the first failure's output.
  void runRegistrationTool(const std::string& tool, const std::vector<std::string>& args,
                           std::optional<std::string>& failure);

  Services s_;
  Paths paths_;
};

// The systemd user unit that runs `executable` with "--monitor-alerts" as
// the alerts launch agent; nothing when no unit can name that path. The
// path is the unit's executable (quoted, "%" doubled) when the service
// manager takes it so; a path holding quotes, a backslash, control
// characters or bytes that are not UTF-8 is handed to "/usr/bin/env" as an
// argument, escaped, unless it also holds "=" (which env would read as a
// variable).
std::optional<std::string> alertsLaunchAgentUnit(const std::string& executable);

}  // namespace quorrel
