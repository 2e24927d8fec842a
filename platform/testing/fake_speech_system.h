// A speech system for tests: fields the test sets.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/speech_system.h"
#include "platform/testing/call_log.h"

namespace platform {

// Fields the test sets (the voices are listed whatever readRegistry says);
// every reload is counted and added to the call log as "updateSpeechVoices".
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
  SaveResult readRegistry() override {
    if (unreadableRegistry) return base::unexpected(*unreadableRegistry);
    return {};
  }

  std::vector<SpeechVoice> voices;
  std::optional<std::vector<std::string>> legacy;
  std::optional<std::string> defaultVoice;
  std::optional<SaveError> unreadableRegistry;  // what readRegistry fails with
  int updates = 0;

 private:
  std::shared_ptr<CallLog> log_;
};

}  // namespace platform
