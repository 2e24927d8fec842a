// Fakes for the application core's tests: a speech service, a comparison
// voice and an alerts monitor switch that write what they are asked into one
// call log, and a view model wired to them and to a controller on fakes.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "App/shell/voice_registry_model.h"
#include "App/system/testing/controller_fixture.h"
#include "platform/accessibility.h"
#include "platform/log.h"
#include "platform/testing/call_log.h"
#include "platform/testing/fake_accessibility.h"
#include "platform/testing/memory_log_sink.h"
#include "platform/testing/virtual_time.h"

namespace quorrel::testing {

class LoggingSpeechService final : public SpeechService {
 public:
  explicit LoggingSpeechService(std::shared_ptr<platform::CallLog> log) : log_(std::move(log)) {}
  void prewarmAsync() override { log_->add("prewarm"); }
  void speak(const std::string& voiceID, const std::string& text, bool interrupt) override {
    log_->add("speak " + voiceID + (interrupt ? " interrupt " : " ") + text);
  }
  void stop() override { log_->add("speech stop"); }
  std::optional<std::string> modelDirectoryPath() override { return "/opt/kelvane-31m-en"; }

 private:
  std::shared_ptr<platform::CallLog> log_;
};

class LoggingLegacyVoice final : public LegacyVoice {
 public:
  explicit LoggingLegacyVoice(std::shared_ptr<platform::CallLog> log) : log_(std::move(log)) {}
  bool available = true;
  bool isAvailable() const override { return available; }
  void speak(const std::string& text) override { log_->add("legacy speak " + text); }
  void stop() override { log_->add("legacy stop"); }

 private:
  std::shared_ptr<platform::CallLog> log_;
};

inline AlertsMonitorSwitch loggingMonitorSwitch(std::shared_ptr<platform::CallLog> log) {
  return {[log] { log->add("monitor start"); }, [log] { log->add("monitor stop"); }};
}

// The preference domains the controller reads and writes.
inline constexpr char kGeneralPrefs[] = "com.apple.speech.synthesis.general.prefs";
inline constexpr char kVoicePrefs[] = "com.apple.speech.voice.prefs";

// A view model on a controller on fakes, with virtual time: background work
// runs on a virtual queue, so nothing of it happens until the test lets
// time run.
class ModelFixture : public ControllerFixture {
 public:
  ModelFixture() { std::ofstream(databaseFile_) << "db"; }

  VoiceRegistryModel::Services services() {
    return {time.mainLoop(),
            *background_,
            *settings_,
            controller(),
            speechService,
            legacyVoice,
            prefs,
            accessibility,
            loggingMonitorSwitch(log),
            [this] { return databasePath; },
            runner,
            logSink};
  }
  // A path that opens, and one that does not.
  std::string readableDatabase() const { return databaseFile_.string(); }
  std::string missingDatabase() const { return (databaseFolder_.path() / "none").string(); }

  void setPreference(const std::string& key, platform::PropertyValue value,
                     const std::string& domain = kGeneralPrefs) {
    prefs.setValue(key, std::move(value), domain);
    EXPECT_TRUE(prefs.synchronize(domain));
  }

  LoggingSpeechService speechService{log};
  LoggingLegacyVoice legacyVoice{log};
  platform::FakeAccessibility accessibility;
  std::optional<std::string> databasePath;
  std::shared_ptr<platform::MemoryLogSink> logSink = std::make_shared<platform::MemoryLogSink>();

 private:
  std::unique_ptr<platform::TaskQueue> background_ = time.newQueue();
  std::unique_ptr<platform::TaskQueue> settings_ = time.newQueue();
  platform::testing::TempDir databaseFolder_;
  std::filesystem::path databaseFile_ = databaseFolder_.path() / "db";
};

}  // namespace quorrel::testing
