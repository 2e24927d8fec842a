// The application with its window: Qt's application object, the process's
// services over Qt's event loop, and the application delegate wired to Qt's
// activation and last-window signals.
#include "App/shell/application.h"

#include <QApplication>
#include <algorithm>
#include <vector>

#include "App/shell/app_delegate.h"
#include "App/shell/app_services.h"
#include "App/shell/legacy_voice.h"
#include "App/ui/content_view.h"
#include "App/ui/main_window.h"
#include "App/ui/qt_main_loop.h"
#include "platform/queues.h"

namespace quorrel {

int runApplication(int argc, char** argv) {
  const std::vector<const char*> args(argv + std::min(argc, 1), argv + argc);
  const bool background = isBackgroundLaunch(args);
  if (background) ignoreHangUpSignal();

  QApplication app(argc, argv);
  QApplication::setApplicationName("Quorrel");
  // The delegate decides whether closing the last window ends the process.
  QApplication::setQuitOnLastWindowClosed(false);

  // Like the services over it, the loop lives as long as the process: work
  // in the background may still post to it while the process ends.
  QtMainLoop& mainLoop = *new QtMainLoop;
  AppServices& services = AppServices::forProcess(mainLoop);
  platform::SerialQueue legacyVoiceQueue("com.tanwhisk.quorrel.legacy-voice");
  // Like the background queue, never destroyed: a settings change under way
  // when the process quits is not waited for.
  platform::TaskQueue& settingsQueue = *new platform::SerialQueue("com.tanwhisk.quorrel.settings");
  EspeakLegacyVoice legacyVoice(services.processRunner, legacyVoiceQueue);
  const AlertsMonitorSwitch monitor = AlertsMonitorSwitch::of(services.monitor);

  QtApplicationPort port([&] {
    return new ContentView({mainLoop, platform::backgroundQueue(), settingsQueue, services.controller,
                            services.speaker, legacyVoice, services.preferences,
                            services.accessibility, monitor,
                            SpokenAlertsMonitor::usernotedDatabasePath, services.processRunner,
                            platform::stderrLogSink()});
  });
  QuorrelAppDelegate delegate(
      {mainLoop, platform::systemClock(), port, services.speaker, services.controller, monitor},
      background);
  port.setDelegate(&delegate);

  QObject::connect(&app, &QGuiApplication::applicationStateChanged,
                   [&](Qt::ApplicationState state) {
                     if (state == Qt::ApplicationActive) delegate.applicationDidBecomeActive();
                   });
  QObject::connect(&app, &QGuiApplication::lastWindowClosed, [&] {
    if (delegate.applicationShouldTerminateAfterLastWindowClosed()) QApplication::quit();
  });
  mainLoop.post([&] { delegate.applicationDidFinishLaunching(); });
  mainLoop.run();
  return 0;
}

}  // namespace quorrel
