// The application with its window: Qt's application object, the process's
// services over Qt's event loop, and the application delegate wired to Qt's
// activation and last-window signals and to later launches' reopen requests.
#include "App/ui/window_application.h"

#include <QApplication>
#include <cstdio>

#include "App/shell/app_delegate.h"
#include "App/shell/app_services.h"
#include "App/shell/legacy_voice.h"
#include "App/shell/window_process.h"
#include "App/ui/content_view.h"
#include "App/ui/main_window.h"
#include "App/ui/qt_main_loop.h"
#include "platform/queues.h"

namespace quorrel {
namespace {

// Whether Qt has anything to show a window on; without, it would abort.
bool hasDisplay() {
  return !qEnvironmentVariableIsEmpty("DISPLAY") ||
         !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
         !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

}  // namespace

int runWindowApplication(int argc, char** argv) {
  const platform::Logger log("com.tanwhisk.quorrel", "App");
  // Before anything of Qt: a launch that only hands over needs no display.
  WindowLaunch launch =
      claimWindowProcess(windowChannelPath(platform::UserDirs::fromEnvironment()), log);
  if (launch.handedOver) return 0;
  if (!hasDisplay()) {
    std::fputs(
        "Quorrel: no display to open the window on (neither DISPLAY nor WAYLAND_DISPLAY is "
        "set). The alerts monitor runs without one: Quorrel --monitor-alerts\n",
        stderr);
    return 1;
  }

  QApplication app(argc, argv);
  QApplication::setApplicationName("Quorrel");
  // The delegate decides whether closing the last window ends the process.
  QApplication::setQuitOnLastWindowClosed(false);

  // Like the services over it, the loop lives as long as the process: work
  // in the background may still post to it while the process ends.
  QtMainLoop& mainLoop = *new QtMainLoop;
  AppServices& services = AppServices::forProcess(mainLoop);
  platform::SerialQueue legacyVoiceQueue("com.tanwhisk.quorrel.legacy-voice");
  EspeakLegacyVoice legacyVoice(services.processRunner, legacyVoiceQueue);
  // Like the background queue, never destroyed: a settings change under way
  // when the process quits is not waited for.
  platform::TaskQueue& settingsQueue = *new platform::SerialQueue("com.tanwhisk.quorrel.settings");
  const AlertsMonitorSwitch monitor = AlertsMonitorSwitch::of(services.monitor);

  QtApplicationPort port([&] {
    return new ContentView({mainLoop, platform::backgroundQueue(), settingsQueue,
                            services.controller, services.speaker, legacyVoice,
                            services.preferences, services.accessibility, monitor,
                            SpokenAlertsMonitor::usernotedDatabasePath, services.processRunner,
                            platform::stderrLogSink()});
  });
  QuorrelAppDelegate delegate(
      {mainLoop, platform::systemClock(), port, services.speaker, services.controller, monitor},
      false);
  port.setDelegate(&delegate);

  QObject::connect(&app, &QGuiApplication::applicationStateChanged,
                   [&](Qt::ApplicationState state) {
                     if (state == Qt::ApplicationActive) delegate.applicationDidBecomeActive();
                   });
  QObject::connect(&app, &QGuiApplication::lastWindowClosed, [&] {
    if (delegate.applicationShouldTerminateAfterLastWindowClosed()) QApplication::quit();
  });
  if (launch.reopenServer) {
    serveReopenRequests(*launch.reopenServer, mainLoop, log, [&delegate] {
      const AppWindow* window = delegate.mainWindow();
      delegate.applicationShouldHandleReopen(window && window->isVisible());
    });
  }
  mainLoop.post([&] { delegate.applicationDidFinishLaunching(); });
  mainLoop.run();
  // The reopen server goes first: no request reaches the delegate after it.
  launch.reopenServer.reset();
  return 0;
}

}  // namespace quorrel
