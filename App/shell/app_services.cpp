#include "App/shell/app_services.h"

#include "App/system/speech_dispatcher_module.h"
#include "App/system/speech_settings_names.h"
#include "platform/library.h"
#include "speech/bundle/install_layout.h"
#include "speech/bundle/voices.h"
#include "speech/provider_abi/quorrel_provider.h"

namespace quorrel {
namespace {

namespace fs = std::filesystem;

constexpr char kSubsystem[] = "com.tanwhisk.quorrel";
constexpr char kBundleIdentifier[] = "com.tanwhisk.quorrel";

// The user's folders of preferences and of the speech system's state. A
// user without a home folder gets the root folder's, as login programs do;
// nothing is kept there.
fs::path preferencesFolder(const platform::UserDirs& dirs) {
  return platform::FilePreferences::userFolder(dirs).value_or("/.config/quorrel/preferences");
}
fs::path speechSystemFolder(const platform::UserDirs& dirs) {
  return platform::StandInSpeechSystem::userStateFolder(dirs).value_or(
      "/.local/share/quorrel/speech-system");
}

// The user's speech-dispatcher; like the folders above, under "/" for a
// user without a home folder.
platform::SpeechDispatcherPaths speechDispatcherPaths(platform::UserDirs dirs) {
  if (!dirs.config) dirs.config = "/.config";
  if (!dirs.data) dirs.data = "/.local/share";
  return *platform::SpeechDispatcherPaths::forUser(dirs);
}

// A string the plug-in hands over, which may be null.
std::string text(const char* s) { return s != nullptr ? s : ""; }

void addVoice(void* context, const QuorrelVoice* voice) {
  const auto gender = [](int64_t g) -> std::string {
    if (g == QUORREL_VOICE_GENDER_FEMALE) return "Female";
    if (g == QUORREL_VOICE_GENDER_MALE) return "Male";
    return "";
  };
  static_cast<std::vector<platform::SpeechVoice>*>(context)->push_back({
      std::string(kVoiceIdentifierPrefix) + text(voice->identifier),
      text(voice->name),
      text(voice->primaryLanguageCount > 0 ? voice->primaryLanguages[0] : nullptr),
      gender(voice->gender),
  });
}

SystemVoiceController::Paths controllerPaths(const AppServices::Setup& setup) {
  return SystemVoiceController::Paths::forInstall(setup.installPrefix, setup.dirs,
                                                  setup.executable);
}

// The voices of the plug-in in `folder` when it is the installation's own
// plug-in folder; none for any other folder the registry may name (the
// registry is a file the user's programs write, and must not decide which
// library this process loads).
platform::VoiceLister installedPluginVoices(const fs::path& installPrefix) {
  const fs::path own = install::pluginFolder(installPrefix);
  const auto normal = [](const fs::path& folder) { return (folder / "").lexically_normal(); };
  return [own, normal](const fs::path& folder) -> std::vector<platform::SpeechVoice> {
    if (normal(folder) != normal(own)) return {};
    return listPluginVoices(own);
  };
}

std::optional<CancelTalkingAlertForPIDFn> resolveCancelTalkingAlertForPID() {
  // Kept open for the life of the process, like the function it gives.
  static platform::LazyLibrary* const library =
      new platform::LazyLibrary(kCancelTalkingAlertLibraryPath);
  using Fn = void(int32_t, int32_t);
  if (Fn* fn = platform::lookup<Fn>(*library, kCancelTalkingAlertSymbol)) {
    return CancelTalkingAlertForPIDFn(fn);
  }
  return std::nullopt;
}

}  // namespace

std::vector<platform::SpeechVoice> listPluginVoices(const fs::path& folder) {
  std::vector<platform::SpeechVoice> voices;
  // Closing the library leaves the plug-in loaded: it asks never to be
  // unloaded, and its factory lives as long as the process.
  platform::LazyLibrary plugin(install::pluginFile(folder).string());
  auto* entry =
      platform::lookup<const QuorrelProviderFactory*()>(plugin, QUORREL_PROVIDER_ENTRY_SYMBOL);
  const QuorrelProviderFactory* factory = entry != nullptr ? entry() : nullptr;
  if (factory == nullptr) return voices;
  factory->beginRequestWithExtensionContext(factory->factory, nullptr);
  const QuorrelComponentDescription description{};
  QuorrelAudioUnit* unit =
      factory->createAudioUnitWithComponentDescription(factory->factory, &description, nullptr);
  if (unit == nullptr) return voices;
  factory->speechVoices(unit, addVoice, &voices);
  factory->releaseAudioUnit(unit);
  return voices;
}

AppServices::AppServices(Setup setup)
    : speaker(setup.speaker),
      preferences(preferencesFolder(setup.dirs)),
      processRunner(&setup.mainLoop),
      speechSystem(speechSystemFolder(setup.dirs), preferences,
                   installedPluginVoices(setup.installPrefix)),
      toolRunner(processRunner, speechSystem, preferences,
                 platform::Logger(kSubsystem, "SystemTools", setup.logSink),
                 [lock = setup.alertsLockFilePath,
                  dirs = setup.dirs]() -> std::optional<std::filesystem::path> {
                   if (lock) return *lock;
                   return SpokenAlertsMonitor::lockFilePath(dirs);
                 }),
      speechDispatcher(speechDispatcherPaths(setup.dirs), processRunner,
                       platform::Logger(kSubsystem, "SpeechDispatcher", setup.logSink)),
      dispatcherSpeechSystem(speechSystem, speechDispatcher,
                             speechDispatcherModule(setup.installPrefix)),
      dispatcherTools(toolRunner, speechSystem, speechDispatcher,
                      speechDispatcherModule(setup.installPrefix),
                      platform::Logger(kSubsystem, "SpeechDispatcher", setup.logSink)),
      notifier(platform::Logger(kSubsystem, "Notifications", setup.logSink)),
      controller(
          SystemVoiceController::Services{
              .preferences = preferences,
              .runner = dispatcherTools,
              .libraries = SystemVoiceController::Libraries::forInstall(setup.installPrefix),
              .notifier = notifier,
              .speechSystem = dispatcherSpeechSystem,
              .wait = platform::BlockingWait(setup.mainLoop),
              .clock = platform::systemClock(),
          },
          controllerPaths(setup)),
      workspace(kBundleIdentifier),
      monitor(SpokenAlertsMonitor::Services{
          .mainLoop = setup.mainLoop,
          .clock = platform::systemClock(),
          .logSink = setup.logSink,
          .speech = speaker,
          .settings = controller,
          .accessibility = accessibility,
          .windowList = windowList,
          .workspace = workspace,
          .notifier = notifier,
          .resolveCancelForPID = resolveCancelTalkingAlertForPID,
          .lockFile =
              [lock = std::move(setup.alertsLockFilePath), dirs = setup.dirs] {
                if (lock) return LockFileLocation{*lock, ""};
                return SpokenAlertsMonitor::lockFileLocation(dirs);
              },
          .databasePath = std::move(setup.notificationDatabasePath),
      }) {}

AppServices& AppServices::forProcess(platform::MainLoop& mainLoop) {
  // Like the speech service, never destroyed: work of other threads may
  // still reach it while the process ends.
  static AppServices* const services = [&mainLoop] {
    const std::optional<fs::path> executable = platform::executablePath();
    return new AppServices({
        .mainLoop = mainLoop,
        .installPrefix = executable ? install::prefixOfProgram(*executable) : fs::path(),
        .executable = executable,
        .dirs = platform::UserDirs::fromEnvironment(),
        .speaker = DirectNeuralSpeaker::shared(),
    });
  }();
  return *services;
}

}  // namespace quorrel
