// The application's services wired together: the speech service, the system
// speech settings (SystemVoiceController), the spoken-alerts monitor and the
// accessibility service, on the real Linux implementations and one main loop.
//
//   platform::EventLoop loop;                       // or the window's main loop
//   AppServices& services = AppServices::forProcess(loop);
//   if (services.controller.isTalkingAlertsEnabled()) services.monitor.start();
//
// The process has one set, made by the first call of forProcess and never
// destroyed; it stands for the single instances the application reaches
// everywhere (the speech service, the alerts monitor, the one controller).
// Tests build their own set from a Setup.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/alerts/spoken_alerts_monitor.h"
#include "App/speech/direct_neural_speaker.h"
#include "App/system/system_voice_controller.h"
#include "platform/accessibility.h"
#include "platform/log.h"
#include "platform/notifier.h"
#include "platform/paths.h"
#include "platform/preferences.h"
#include "platform/process_runner.h"
#include "platform/speech_dispatcher.h"
#include "platform/speech_dispatcher_registry.h"
#include "platform/speech_system.h"
#include "platform/speech_system_tools.h"
#include "platform/task_queue.h"
#include "platform/window_list.h"
#include "platform/workspace.h"

namespace quorrel {

// The voices of the speech extension's plug-in in `folder`
// (QuorrelSpeechProvider.so), as the speech system offers them: identifier
// "com.tanwhisk.quorrel.provider." and the voice's key, its name, its first
// language and "Female" or "Male". Loads the plug-in through its C entry and
// asks a new audio unit; empty when the plug-in cannot be loaded or gives
// no unit. The plug-in stays loaded.
std::vector<platform::SpeechVoice> listPluginVoices(const std::filesystem::path& folder);

class AppServices {
 public:
  struct Setup {
    // The main thread's loop; the services must be made on that thread.
    platform::MainLoop& mainLoop;
    // The install prefix: the plug-in and its model below it.
    std::filesystem::path installPrefix;
    // This program's own file, which the probes and the alerts agent run;
    // nothing leaves the probes in this process.
    std::optional<std::filesystem::path> executable = std::nullopt;
    platform::UserDirs dirs;
    DirectNeuralSpeaker& speaker;
    std::shared_ptr<platform::LogSink> logSink = platform::stderrLogSink();
    // The alerts monitor's lock file, which the monitor holds and whose
    // holder a restart of the alerts agent ends; by default the one in the
    // user's runtime folder (SpokenAlertsMonitor::lockFilePath).
    std::optional<std::string> alertsLockFilePath = std::nullopt;
    std::function<std::optional<std::string>()> notificationDatabasePath =
        SpokenAlertsMonitor::usernotedDatabasePath;
  };

  explicit AppServices(Setup setup);
  AppServices(const AppServices&) = delete;
  AppServices& operator=(const AppServices&) = delete;

  // The process's services over `mainLoop`, made by the first call, on the
  // main thread, from the running program's own file and its install
  // prefix, the user's folders and DirectNeuralSpeaker::shared(); later
  // calls return the same set (and must name the same loop).
  static AppServices& forProcess(platform::MainLoop& mainLoop);

  // In order of construction. Preferences live in
  // $XDG_CONFIG_HOME/quorrel/preferences, the stand-in speech system's state
  // in $XDG_DATA_HOME/quorrel/speech-system; the speech system loads a
  // provider plug-in only from the install prefix's plug-in folder, whatever
  // folder its state names. The controller sees the speech system and its
  // tools as the user's speech-dispatcher carries them over.
  DirectNeuralSpeaker& speaker;
  platform::FilePreferences preferences;
  platform::PosixProcessRunner processRunner;
  platform::StandInSpeechSystem speechSystem;
  platform::SpeechSystemToolRunner toolRunner;  // the system tools, then processRunner
  platform::SpeechDispatcher speechDispatcher;
  platform::SpeechDispatcherSpeechSystem dispatcherSpeechSystem;  // over speechSystem
  platform::SpeechDispatcherToolRunner dispatcherTools;          // over toolRunner
  platform::LoggingNotifier notifier;
  SystemVoiceController controller;
  platform::UnavailableAccessibility accessibility;
  platform::EmptyWindowList windowList;
  platform::EmptyWorkspace workspace;
  SpokenAlertsMonitor monitor;  // destroyed first, on the main thread
};

}  // namespace quorrel
