#include "App/shell/app_delegate.h"

#include <signal.h>

#include <algorithm>
#include <cstring>

namespace quorrel {

bool isBackgroundLaunch(std::span<const char* const> args) {
  return std::ranges::any_of(
      args, [](const char* arg) { return arg && std::strcmp(arg, kMonitorAlertsOption) == 0; });
}

void ignoreHangUpSignal() { signal(SIGHUP, SIG_IGN); }

QuorrelAppDelegate::QuorrelAppDelegate(Services services, bool isBackgroundLaunch)
    : s_(std::move(services)), isBackgroundLaunch_(isBackgroundLaunch) {}

void QuorrelAppDelegate::applicationDidFinishLaunching() {
  s_.speech.prewarmAsync();
  setupMainMenu();
  if (isBackgroundLaunch_) {
    s_.application.setActivationPolicy(ActivationPolicy::accessory);
    suppressActiveReopenFor(2.0);
    s_.monitor.start();
    return;
  }
  showMainWindow();
  if (s_.controller.isTalkingAlertsEnabled()) {
    s_.monitor.start();
    // Rewritten at every window launch; a failure keeps the earlier unit,
    // and the window reports it when the user next changes the switch.
    (void)s_.controller.syncAlertsLaunchAgentPlist(true);
  }
}

bool QuorrelAppDelegate::applicationShouldHandleReopen(bool /*hasVisibleWindows*/) {
  showMainWindow();
  return true;
}

void QuorrelAppDelegate::applicationDidBecomeActive() {
  if (s_.clock.now() < suppressActiveReopenUntil_) return;
  if (!mainWindow_ || !mainWindow_->isVisible()) showMainWindow();
}

bool QuorrelAppDelegate::applicationShouldTerminateAfterLastWindowClosed() {
  if (s_.controller.isTalkingAlertsEnabled()) return false;
  return !isBackgroundLaunch_;
}

void QuorrelAppDelegate::windowWillClose(const AppWindow& window) {
  if (&window != mainWindow_.get()) return;
  if (s_.controller.isTalkingAlertsEnabled() || isBackgroundLaunch_) {
    suppressActiveReopenFor(1.0);
    s_.application.setActivationPolicy(ActivationPolicy::accessory);
  }
  // Forgotten on the next turn, so that the next opening builds a fresh
  // window and view.
  s_.mainLoop.post(lifetime_.guard([this] { mainWindow_.reset(); }));
}

void QuorrelAppDelegate::showMainWindowAction() { showMainWindow(); }

void QuorrelAppDelegate::setupMainMenu() { s_.application.installMainMenu(); }

void QuorrelAppDelegate::showMainWindow() {
  ApplicationPort& app = s_.application;
  if (app.activationPolicy() != ActivationPolicy::regular) {
    app.setActivationPolicy(ActivationPolicy::regular);
  }
  if (!mainWindow_) mainWindow_ = app.makeMainWindow();
  if (mainWindow_->isMiniaturized()) mainWindow_->deminiaturize();
  mainWindow_->makeKeyAndOrderFront();
  app.activateIgnoringOtherApps();
  // Once more on the next turn: a window shown while the application was
  // still becoming active may otherwise stay behind.
  s_.mainLoop.post([&app, alive = lifetime_.watch(), window = std::weak_ptr(mainWindow_)] {
    if (!alive) return;
    if (const std::shared_ptr<AppWindow> w = window.lock()) {
      w->makeKeyAndOrderFront();
      app.activateIgnoringOtherApps();
    }
  });
}

void QuorrelAppDelegate::suppressActiveReopenFor(double seconds) {
  suppressActiveReopenUntil_ =
      s_.clock.now() + std::chrono::duration_cast<platform::MonoTime::duration>(
                           platform::seconds(seconds));
}

}  // namespace quorrel
