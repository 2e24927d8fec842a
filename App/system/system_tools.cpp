// Child processes, the libraries found at run time, and the announcement of
// a change of the speech preferences.
#include <unistd.h>

#include "App/system/speech_settings_names.h"
#include "App/system/system_functions.h"
#include "App/system/system_voice_controller.h"
#include "speech/bundle/install_layout.h"

namespace quorrel {
namespace {

using namespace speech_settings;

constexpr char kLibSystemLibrary[] = "/usr/lib/libSystem.B.dylib";
constexpr char kSpeechObjectsLibrary[] =
    "/System/Library/PrivateFrameworks/SpeechObjects.framework/SpeechObjects";
constexpr char kAccessibilityUtilitiesLibrary[] =
    "/System/Library/PrivateFrameworks/AccessibilityUtilities.framework/AccessibilityUtilities";

// Both names go out in this order, each through up to two channels, before the daemon is killed.
constexpr const char* kSpeechNotifications[] = {
    "com.apple.speech.DefaultVoiceChangedNotification",
    "com.apple.speech.synthesis.TalkingAlertsSyncWithPrefsNotification",
};
constexpr char kSpeechDaemon[] = "com.apple.speech.speechsynthesisd";

}  // namespace

// The braces fill Libraries by position, so their order must match the struct's fields. The first
// three are shared handles kept for the controller's life; the last is a factory whose caller owns
// each new handle.
SystemVoiceController::Libraries SystemVoiceController::Libraries::forInstall(
    const std::filesystem::path& prefix) {
  return {
      std::make_shared<platform::LazyLibrary>(install::speechSynthesisLibrary(prefix).string()),
      std::make_shared<platform::LazyLibrary>(kLibSystemLibrary),
      std::make_shared<platform::LazyLibrary>(kSpeechObjectsLibrary),
      [] { return std::make_unique<platform::LazyLibrary>(kAccessibilityUtilitiesLibrary); },
  };
}

// Also filled by position. A config folder of "/home/u/.config" gives
// "/home/u/.config/systemd/user"; without one the path stays empty, hence not absolute, and the
// agent's files are left alone.
SystemVoiceController::Paths SystemVoiceController::Paths::forInstall(
    const std::filesystem::path& prefix, const platform::UserDirs& dirs,
    std::optional<std::filesystem::path> executable) {
  return {prefix, install::pluginFolder(prefix), std::move(executable),
          dirs.config ? *dirs.config / "systemd/user" : std::filesystem::path(), getuid()};
}

// Services holds references to the preferences, runner, notifier, speech system and clock, so
// those objects must outlive the controller.
SystemVoiceController::SystemVoiceController(Services services, Paths paths)
    : s_(std::move(services)), paths_(std::move(paths)) {}

platform::ProcessResult SystemVoiceController::runProcess(const std::string& tool,
                                                          const std::vector<std::string>& args,
                                                          double timeoutSeconds) {
  return s_.runner.run(tool, args, platform::seconds(timeoutSeconds));
}

// Blocks for as long as the killall run takes, up to kToolTimeout (10 seconds).
void SystemVoiceController::postSpeechNotificationsAndRestartDaemon() {
  auto* post = platform::lookup<system_functions::notify_post>(*s_.libraries.libSystem,
                                                               "notify_post");
  for (const char* name : kSpeechNotifications) {
    // The symbol may be missing; the distributed post below still goes out then.
    if (post != nullptr) post(name);
    s_.notifier.postDistributed(name);
  }
  // The result is dropped, so callers don't learn whether a daemon was running.
  runProcess(kKillall, {kSpeechDaemon}, kToolTimeout);
}

}  // namespace quorrel
