// The system's spoken-alert settings as the application reads and writes
// them, and the part of them the alerts monitor asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorrel {

// How the opening phrase of an announcement is chosen.
class TalkingAlertsPhraseMode {
 public:
  enum class Kind { fixedPhrase, appName, cycleList, randomList };

  static TalkingAlertsPhraseMode fixedPhrase(int64_t index) { return {Kind::fixedPhrase, index}; }
  static TalkingAlertsPhraseMode appName() { return {Kind::appName, 0}; }
  static TalkingAlertsPhraseMode cycleList() { return {Kind::cycleList, 0}; }
  static TalkingAlertsPhraseMode randomList() { return {Kind::randomList, 0}; }

  Kind kind() const { return kind_; }
  // The phrase index of fixedPhrase; 0 for the other kinds.
  int64_t index() const { return index_; }

  // "fixed:" and the index in decimal, "appName", "cycle" or "random".
  std::string id() const {
    switch (kind_) {
      case Kind::fixedPhrase: return "fixed:" + std::to_string(index_);
      case Kind::appName: return "appName";
      case Kind::cycleList: return "cycle";
      case Kind::randomList: return "random";
    }
    return "cycle";
  }

  bool operator==(const TalkingAlertsPhraseMode&) const = default;

 private:
  TalkingAlertsPhraseMode(Kind kind, int64_t index) : kind_(kind), index_(index) {}
  Kind kind_;
  int64_t index_;
};

// One reading of the spoken-alert preferences.
struct TalkingAlertsSettings {
  bool speakAnnouncementsEnabled = false;
  TalkingAlertsPhraseMode phraseMode = TalkingAlertsPhraseMode::cycleList();
  double startDelaySeconds = 20.0;   // as stored, not clamped
  std::vector<std::string> phrases;  // never empty when read from the preferences

  bool operator==(const TalkingAlertsSettings&) const = default;
};

// What the alerts monitor asks of the system's speech settings. Calls may
// block (a probe may run a child process for a few seconds); on the main
// thread they keep the main loop turning while they wait.
class AlertVoiceSettings {
 public:
  virtual ~AlertVoiceSettings() = default;
  virtual bool isTalkingAlertsEnabled() = 0;
  virtual TalkingAlertsSettings readTalkingAlertsSettings() = 0;
  // The voice chosen for spoken alerts, as a voice identifier.
  virtual std::optional<std::string> selectedAlertVoiceID() = 0;
  // The system's default voice, as a voice identifier.
  virtual std::optional<std::string> readSystemDefaultVoiceID() = 0;
};

}  // namespace quorrel
