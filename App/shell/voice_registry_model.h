// VoiceRegistryModel: everything the main window shows and everything it
// can do. It mirrors the system's spoken-alert settings, which of the six
// neural voices the system lists and which voices are the system default and
// the alert voice, and keeps one status line that every action rewrites.
//
//   VoiceRegistryModel model(services);
//   model.addObserver([&](VoiceRegistryModel::Field f) { redraw(f); });
//   model.repairRegistration();   // returns at once; fields change later
//
// The model keeps no settings of its own: every change goes through
// SystemVoiceController, and the model reads the stored values back. All
// fields are read and written on the main thread, and observers are called
// there, after every assignment of a field (also when the value is the same).
// No action waits on the main thread: whatever runs a child process (the
// registration and voice changes, the test notification, and the changes of
// the spoken-alert settings, which restart services) does its system work on
// another queue and publishes the results back in one step on the main loop;
// a result that arrives after the model is gone is dropped.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "App/shell/legacy_voice.h"
#include "App/shell/monitor_switch.h"
#include "App/speech/speech_service.h"
#include "App/system/system_voice_controller.h"
#include "platform/accessibility.h"
#include "platform/lifetime.h"
#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/process_runner.h"
#include "platform/speech_system.h"
#include "platform/task_queue.h"

namespace quorrel {

// One row of the voice list, identified by its spec's identifier.
struct VoiceStatusItem {
  VoiceCatalogItem spec;
  bool registered = false;

  bool operator==(const VoiceStatusItem&) const = default;
};

// The start delay the window shows and works with: the stored one, or the
// default 20 s when the stored value is not finite or has no whole number of
// seconds in the signed 64-bit range (other programs may write the key).
double usableStartDelay(double storedSeconds);

class VoiceRegistryModel {
 public:
  enum class Field {
    voices,
    selectedVoiceID,
    defaultVoiceText,
    alertVoiceText,
    speakAlertsEnabled,
    phraseMode,
    startDelaySeconds,
    availablePhrases,
    statusMessage,
    isWorking,
    axTrusted,
    dbReadable,
  };
  using Observer = std::function<void(Field)>;

  // The older speech interface's voice: the system's own.
  static constexpr const char* kLegacyVoiceID = platform::kSystemVoiceIdentifier;
  static constexpr char kAccessibilitySettingsURL[] =
      "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
  static constexpr char kSpokenContentSettingsURL[] =
      "x-apple.systempreferences:com.apple.Accessibility-Settings.extension?SpokenContent";
  // The desktop's notification tool, standing in for the system's
  // scripting tool.
  static constexpr char kNotifyTool[] = "/usr/bin/notify-send";

  struct Services {
    platform::MainLoop& mainLoop;
    platform::TaskQueue& background;  // long work
    // Changes of the spoken-alert settings, which run child processes: a
    // serial queue, so that they are made in the order asked.
    platform::TaskQueue& settingsQueue;
    SystemVoiceController& controller;
    SpeechService& speech;
    LegacyVoice& legacyVoice;
    platform::Preferences& preferences;  // where the system voice's name is read
    platform::Accessibility& accessibility;
    AlertsMonitorSwitch monitor;
    // The notification database's path, if there is one.
    std::function<std::optional<std::string>()> databasePath;
    platform::ProcessRunner& runner;  // the test notification
    std::shared_ptr<platform::LogSink> logSink;
  };

  // Fills the fields with their initial values, then loadFastLocalState().
  // The services must outlive the model; the controller and the background
  // queue must also outlive work the model has started.
  explicit VoiceRegistryModel(Services services);
  VoiceRegistryModel(const VoiceRegistryModel&) = delete;
  VoiceRegistryModel& operator=(const VoiceRegistryModel&) = delete;

  void addObserver(Observer observer);

  // The published fields.
  const std::vector<VoiceStatusItem>& voices() const { return voices_; }
  const std::string& selectedVoiceID() const { return selectedVoiceID_; }
  const std::string& defaultVoiceText() const { return defaultVoiceText_; }
  const std::string& alertVoiceText() const { return alertVoiceText_; }
  bool speakAlertsEnabled() const { return speakAlertsEnabled_; }
  const TalkingAlertsPhraseMode& phraseMode() const { return phraseMode_; }
  double startDelaySeconds() const { return startDelaySeconds_; }
  const std::vector<std::string>& availablePhrases() const { return availablePhrases_; }
  const std::string& statusMessage() const { return statusMessage_; }
  bool isWorking() const { return isWorking_; }
  bool axTrusted() const { return axTrusted_; }
  bool dbReadable() const { return dbReadable_; }

  // The two fields the window writes itself.
  void setSelectedVoiceID(std::string id);
  void setStatusMessage(std::string text);

  // Re-reads the settings, the alert voice, the system voice's name, the
  // trust and the database test; starts no child process.
  void loadFastLocalState();
  // Refreshes the trust and the database test (assigning only what changed)
  // and starts the monitor when spoken alerts are on and it can run.
  void pollAccessibilityStatus();
  void requestAccessibilityPermission();
  void testLiveNotification();
  void applyProbedState(const std::set<std::string>& systemIDs,
                        const std::optional<std::string>& defID);
  // Store the setting on the settings queue, then show what was stored.
  void toggleSpeakAlerts(bool enabled);
  void updatePhraseMode(const TalkingAlertsPhraseMode& mode);
  void updateStartDelay(double seconds);
  void repairRegistration();
  void applySelectedAsSystemDefault();
  void restoreAppleDefaultVoice();
  void speakAlertSample(const std::string& voiceID);
  void openSpokenContentSettings();

  // The label of a voice identifier: the catalog's display name, the
  // identifier itself when it is not in the catalog, "Apple fallback
  // (Samantha)" when there is none.
  static std::string displayName(const std::optional<std::string>& voiceID);

 private:
  template <class T>
  void assign(T& field, T value, Field which);
  void notify(Field which);
  bool isDatabaseReadable() const;
  // There is no settings application here: the address is logged.
  void openSettings(const char* address);
  // Runs `work` on `queue`, then `publish` with its result on the main loop
  // while the model exists.
  template <class Result>
  void inBackground(platform::TaskQueue& queue, std::function<Result()> work,
                    std::function<void(Result&)> publish);
  // Stores a setting with `save` on the settings queue and reads back what
  // is stored with `readBack`, then `publish`es both on the main loop.
  template <class Value>
  void storeSetting(std::function<platform::SaveResult()> save, std::function<Value()> readBack,
                    std::function<void(const platform::SaveResult&, const Value&)> publish);
  Services s_;
  platform::Logger log_;
  std::vector<Observer> observers_;

  std::vector<VoiceStatusItem> voices_;
  std::string selectedVoiceID_;
  std::string defaultVoiceText_;
  std::string alertVoiceText_;
  bool speakAlertsEnabled_ = false;
  TalkingAlertsPhraseMode phraseMode_;
  double startDelaySeconds_ = 20.0;
  std::vector<std::string> availablePhrases_;
  std::string statusMessage_;
  bool isWorking_ = false;
  bool axTrusted_ = false;
  bool dbReadable_ = false;

  // Work published to the main loop does nothing once the model is gone.
  platform::Lifetime lifetime_;
};

}  // namespace quorrel
