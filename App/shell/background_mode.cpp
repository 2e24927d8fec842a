#include "App/shell/background_mode.h"

#include "App/shell/app_delegate.h"
#include "App/shell/app_services.h"
#include "platform/queues.h"

namespace quorrel {
namespace {

// Without a window toolkit there is no window, no menu and no activation:
// the delegate's background mode asks for none of them but its policy.
class WindowlessApplication final : public ApplicationPort {
 public:
  ActivationPolicy activationPolicy() const override { return policy_; }
  void setActivationPolicy(ActivationPolicy policy) override { policy_ = policy; }
  void installMainMenu() override {}
  std::shared_ptr<AppWindow> makeMainWindow() override { return std::make_shared<NoWindow>(); }
  void activateIgnoringOtherApps() override {}

 private:
  class NoWindow final : public AppWindow {
   public:
    bool isVisible() const override { return false; }
    bool isMiniaturized() const override { return false; }
    void deminiaturize() override {}
    void makeKeyAndOrderFront() override {}
  };

  ActivationPolicy policy_ = ActivationPolicy::accessory;
};

}  // namespace

int runBackgroundApplication() {
  ignoreHangUpSignal();
  // Like the services over it, the loop lives as long as the process.
  platform::EventLoop& mainLoop = *new platform::EventLoop;
  AppServices& services = AppServices::forProcess(mainLoop);
  WindowlessApplication application;
  QuorrelAppDelegate delegate({mainLoop, platform::systemClock(), application, services.speaker,
                               services.controller, AlertsMonitorSwitch::of(services.monitor)},
                              true);
  mainLoop.post([&] { delegate.applicationDidFinishLaunching(); });
  mainLoop.run();
  return 0;
}

}  // namespace quorrel
