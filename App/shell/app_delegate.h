// How the application lives once the command line has let it start: the
// background alerts mode ("--monitor-alerts": no window, alerts monitor
// running) or the window mode, when the one main window is shown again, and
// when closing it ends the process or leaves it monitoring without a window.
//
// QuorrelAppDelegate makes these decisions over an ApplicationPort, which
// the window toolkit implements; everything runs on the main loop.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "App/shell/monitor_switch.h"
#include "App/speech/speech_service.h"
#include "App/system/system_voice_controller.h"
#include "platform/lifetime.h"
#include "platform/task_queue.h"
#include "platform/time.h"

namespace quorrel {

inline constexpr char kMonitorAlertsOption[] = "--monitor-alerts";

// Whether the arguments (after the program's name) ask for the background
// alerts mode: "--monitor-alerts" anywhere.
bool isBackgroundLaunch(std::span<const char* const> args);
// Makes the process ignore the hang-up signal, as the background mode does.
void ignoreHangUpSignal();

// A regular application has a window; an accessory one shows none and keeps
// running without.
enum class ActivationPolicy { regular, accessory };

// The main window, as made by the port.
class AppWindow {
 public:
  virtual ~AppWindow() = default;
  virtual bool isVisible() const = 0;
  virtual bool isMiniaturized() const = 0;
  virtual void deminiaturize() = 0;
  // Shows the window in front of the others, with the keyboard focus.
  virtual void makeKeyAndOrderFront() = 0;
};

// What the delegate asks of the window toolkit.
class ApplicationPort {
 public:
  virtual ~ApplicationPort() = default;
  virtual ActivationPolicy activationPolicy() const = 0;
  virtual void setActivationPolicy(ActivationPolicy policy) = 0;
  virtual void installMainMenu() = 0;
  // A new main window holding a new content view, centred and not yet
  // shown; it reports its closing to QuorrelAppDelegate::windowWillClose.
  virtual std::shared_ptr<AppWindow> makeMainWindow() = 0;
  virtual void activateIgnoringOtherApps() = 0;
};

class QuorrelAppDelegate {
 public:
  struct Services {
    platform::MainLoop& mainLoop;
    const platform::Clock& clock;
    ApplicationPort& application;
    SpeechService& speech;
    SystemVoiceController& controller;
    AlertsMonitorSwitch monitor;
  };

  // The services must outlive the delegate.
  QuorrelAppDelegate(Services services, bool isBackgroundLaunch);
  QuorrelAppDelegate(const QuorrelAppDelegate&) = delete;
  QuorrelAppDelegate& operator=(const QuorrelAppDelegate&) = delete;

  void applicationDidFinishLaunching();
  // Opens the window (an existing one is brought to the front); true.
  bool applicationShouldHandleReopen(bool hasVisibleWindows);
  void applicationDidBecomeActive();
  bool applicationShouldTerminateAfterLastWindowClosed();
  // Only the main window's closing counts.
  void windowWillClose(const AppWindow& window);
  void showMainWindowAction();

  bool isBackgroundLaunch() const { return isBackgroundLaunch_; }
  AppWindow* mainWindow() const { return mainWindow_.get(); }

 private:
  void setupMainMenu();
  void showMainWindow();
  void suppressActiveReopenFor(double seconds);

  Services s_;
  const bool isBackgroundLaunch_;
  std::shared_ptr<AppWindow> mainWindow_;
  platform::MonoTime suppressActiveReopenUntil_ = platform::MonoTime::min();

  // Deferred steps do nothing once the delegate is gone.
  platform::Lifetime lifetime_;
};

}  // namespace quorrel
