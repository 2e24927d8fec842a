// A SystemVoiceController on fakes, for the controller's tests: in-memory
// preferences, a scripted runner, recorded notifications, a fake speech
// system, symbol tables for the run-time libraries and virtual time, all
// writing to one call log so that tests can check the order of everything.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "App/system/system_voice_controller.h"
#include "base/strings.h"
#include "platform/testing/call_log.h"
#include "platform/testing/fake_speech_system.h"
#include "platform/testing/memory_preferences.h"
#include "platform/testing/recording_notifier.h"
#include "platform/testing/scripted_process_runner.h"
#include "platform/testing/symbol_table.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/virtual_time.h"

namespace quorrel::testing {

using Strings = std::vector<std::string>;

inline Strings catalogIdentifiers() {
  Strings ids;
  for (const VoiceCatalogItem& item : kNeuralVoiceCatalog) ids.push_back(item.identifier);
  return ids;
}

// The catalog's identifiers in the sorted order of the registration's,
// joined by `separator`.
inline std::string registeredList(const std::string& separator = ",") {
  Strings ids = catalogIdentifiers();
  std::ranges::sort(ids);
  return base::joined(ids, separator);
}

// A library that forwards to one the test keeps.
class ForwardingLibrary final : public platform::Library {
 public:
  explicit ForwardingLibrary(platform::Library& target) : target_(target) {}
  void* symbol(const std::string& name) override { return target_.symbol(name); }

 private:
  platform::Library& target_;
};

// What the application's probes print, as a child process of the
// application would: each list one identifier a line.
struct ProbeAnswers {
  Strings avVoices;
  Strings nsVoices;
  std::string defaultVoice;
  std::map<std::string, std::string> voiceSpecs;  // identifier -> "--probe-voice-spec" line
  int32_t status = 0;
};

class ControllerFixture {
 public:
  ControllerFixture()
      : executable_(folder_.path() / "bin" / "Quorrel"),
        controller_(makeController()) {
    runner.setHandler([this](const platform::ProcessCall& call) { return answer(call); });
  }

  SystemVoiceController& controller() { return *controller_; }
  const std::filesystem::path& executable() const { return executable_; }
  const std::filesystem::path& agentsFolder() const { return agentsFolder_; }
  std::string appBundle() const { return folder_.path().string(); }
  std::string extensionBundle() const { return (folder_.path() / "lib/quorrel/provider").string(); }

  // The entries of the call log since the last call.
  Strings takeLog() {
    Strings entries = log->entries();
    log->clear();
    return entries;
  }
  // The command lines run since the start.
  Strings commands() const { return runner.commandLines(); }
  int countRuns(const std::string& commandLine) const {
    int n = 0;
    for (const std::string& c : runner.commandLines()) n += c == commandLine;
    return n;
  }
  // Virtual seconds since `t`.
  double secondsSince(platform::MonoTime t) const {
    return std::chrono::duration_cast<platform::Duration>(time.now() - t).count();
  }
  std::string probe(const std::string& option) const { return executable_.string() + " " + option; }

  // Scripts every child process: answers the probes from `probes`, and the
  // other tools with `tools` (status 0 and no output when absent).
  platform::ProcessResult answer(const platform::ProcessCall& call) {
    if (call.path == executable_.string()) {
      const std::string& option = call.args.at(0);
      std::string out;
      if (option == "--probe-av-voices") out = base::joined(probes.avVoices, "\n");
      if (option == "--probe-ns-voices") out = base::joined(probes.nsVoices, "\n");
      if (option == "--probe-default-voice") out = probes.defaultVoice;
      if (option == "--probe-voice-spec") out = probes.voiceSpecs[call.args.at(1)];
      return {probes.status, out};
    }
    if (auto it = tools.find(call.commandLine()); it != tools.end()) return it->second;
    if (onTool) onTool(call);
    return {0, ""};
  }

  std::shared_ptr<platform::CallLog> log = std::make_shared<platform::CallLog>();
  platform::VirtualTime time;
  platform::MemoryPreferences prefs{log};
  platform::ScriptedProcessRunner runner{log};
  platform::RecordingNotifier notifier{log};
  platform::FakeSpeechSystem speech{log};
  std::shared_ptr<platform::SymbolTable> speechLibrary = std::make_shared<platform::SymbolTable>();
  std::shared_ptr<platform::SymbolTable> libSystem = std::make_shared<platform::SymbolTable>();
  std::shared_ptr<platform::SymbolTable> speechObjects = std::make_shared<platform::SymbolTable>();
  // The accessibility utilities; null when they cannot be opened.
  std::shared_ptr<platform::SymbolTable> accessibility;
  ProbeAnswers probes;
  std::map<std::string, platform::ProcessResult> tools;
  std::function<void(const platform::ProcessCall&)> onTool;

 private:
  std::unique_ptr<SystemVoiceController> makeController() {
    std::filesystem::create_directories(executable_.parent_path());
    std::ofstream(executable_) << "#!/bin/false\n";
    chmod(executable_.c_str(), 0755);
    SystemVoiceController::Libraries libraries{
        speechLibrary, libSystem, speechObjects,
        [this]() -> std::unique_ptr<platform::Library> {
          if (!accessibility) return nullptr;
          return std::make_unique<ForwardingLibrary>(*accessibility);
        }};
    platform::BlockingWait wait(time.mainLoop(), [this](platform::Duration d) {
      std::ostringstream entry;
      entry << "sleep " << d.count();
      log->add(entry.str());
      time.advance(d);
    });
    return std::make_unique<SystemVoiceController>(
        SystemVoiceController::Services{prefs, runner, std::move(libraries), notifier, speech,
                                        std::move(wait), time},
        SystemVoiceController::Paths{folder_.path(), folder_.path() / "lib/quorrel/provider",
                                     executable_, agentsFolder_, 1000});
  }

  platform::testing::TempDir folder_;
  std::filesystem::path executable_;
  std::filesystem::path agentsFolder_ = folder_.path() / "systemd-user";
  std::unique_ptr<SystemVoiceController> controller_;
};

}  // namespace quorrel::testing
