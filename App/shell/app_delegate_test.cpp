/*
 * Drives QuorrelAppDelegate against a fake window toolkit and a clock that moves only by hand, and
 * compares the logged calls with the expected ones, in order. The fake application, its windows
 * and the monitor switch write to one shared log, so a single list shows the order across them. A
 * typical test launches the delegate, takes the launch entries with steps(), then calls the
 * delegate as a toolkit would. Steps the delegate posts wait until the main loop is run, so where
 * a test runs the loop decides which list they land in.
 */
#include "App/shell/app_delegate.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "App/shell/testing/shell_support.h"
#include "platform/testing/call_log.h"

namespace quorrel {
namespace {

using platform::PropertyValue;
using testing::Strings;

class FakeWindow final : public AppWindow {
 public:
  FakeWindow(int number, std::shared_ptr<platform::CallLog> log)
      : number_(number), log_(std::move(log)) {}
  bool isVisible() const override { return visible; }
  bool isMiniaturized() const override { return miniaturized; }
  void deminiaturize() override {
    miniaturized = false;
    add("deminiaturize");
  }
  // Becoming visible matters: applicationDidBecomeActive shows the window again while isVisible()
  // is false, which would add entries to the log.
  void makeKeyAndOrderFront() override {
    visible = true;
    add("front");
  }

  bool visible = false;
  bool miniaturized = false;

 private:
  void add(const std::string& what) { log_->add("window " + std::to_string(number_) + " " + what); }
  int number_;
  std::shared_ptr<platform::CallLog> log_;
};

class FakeApplication final : public ApplicationPort {
 public:
  explicit FakeApplication(std::shared_ptr<platform::CallLog> log) : log_(std::move(log)) {}
  ActivationPolicy activationPolicy() const override { return policy; }
  void setActivationPolicy(ActivationPolicy p) override {
    policy = p;
    log_->add(p == ActivationPolicy::regular ? "regular" : "accessory");
  }
  void installMainMenu() override { log_->add("menu"); }
  // Numbers start at 1 and are never reused, so "new window 2" proves that a fresh window was
  // made.
  std::shared_ptr<AppWindow> makeMainWindow() override {
    log_->add("new window " + std::to_string(++windowsMade));
    return std::make_shared<FakeWindow>(windowsMade, log_);
  }
  void activateIgnoringOtherApps() override { log_->add("activate"); }

  // Starting as regular means a window launch logs no "regular": showMainWindow sets the policy
  // only when it differs.
  ActivationPolicy policy = ActivationPolicy::regular;
  int windowsMade = 0;

 private:
  std::shared_ptr<platform::CallLog> log_;
};

class DelegateTest : public ::testing::Test {
 protected:
  // The preference is written first because applicationDidFinishLaunching reads it to decide about
  // the monitor. Running the loop until idle puts the posted second "front" and "activate" into
  // the launch entries.
  QuorrelAppDelegate& launch(bool background, bool alertsOn = false) {
    f.setPreference("TalkingAlertsSpeakTextFlag", PropertyValue(alertsOn));
    delegate = std::make_unique<QuorrelAppDelegate>(
        QuorrelAppDelegate::Services{f.time.mainLoop(), f.time, app, f.speechService,
                                     f.controller(), testing::loggingMonitorSwitch(f.log)},
        background);
    delegate->applicationDidFinishLaunching();
    f.time.runUntilIdle();
    return *delegate;
  }
  // The entries of the delegate's fakes since the last call.
  Strings steps() {
    Strings out;
    for (const std::string& e : f.takeLog()) {
      // Entries with these prefixes are dropped so that the expected lists need not name them.
      if (!e.starts_with("sync ") && !e.starts_with("set ") && !e.starts_with("run ")) {
        out.push_back(e);
      }
    }
    return out;
  }
  // Valid only while a main window exists; after close() the pointer is null.
  FakeWindow& window() { return static_cast<FakeWindow&>(*delegate->mainWindow()); }
  void close() {
    window().visible = false;
    delegate->windowWillClose(window());
    // Runs the posted reset, so mainWindow() is null once this returns.
    f.time.runUntilIdle();
  }
  void after(double seconds) { f.time.advance(platform::seconds(seconds)); }

  testing::ModelFixture f;
  FakeApplication app{f.log};
  // Declared last, so destroyed first: the delegate holds references into f and app.
  std::unique_ptr<QuorrelAppDelegate> delegate;
};

TEST_F(DelegateTest, TheBackgroundModeShowsNoWindowUntilAnActivationTwoSecondsLater) {
  QuorrelAppDelegate& d = launch(true);
  EXPECT_EQ(steps(), (Strings{"prewarm", "menu", "accessory", "monitor start"}));
  EXPECT_EQ(d.mainWindow(), nullptr);
  after(1.99);
  d.applicationDidBecomeActive();
  EXPECT_EQ(steps(), Strings{});
  // The launch suppresses activation for 2.0 seconds. At 1.99 the call returns early; at 2.00 the
  // time is no longer below the limit, so the window opens.
  after(0.01);
  d.applicationDidBecomeActive();
  f.time.runUntilIdle();
  EXPECT_EQ(steps(), (Strings{"regular", "new window 1", "window 1 front", "activate",
                              "window 1 front", "activate"}));
  // Activation never opens a second window.
  d.applicationDidBecomeActive();
  EXPECT_EQ(app.windowsMade, 1);
  // Closing it goes back to monitoring without a window.
  close();
  EXPECT_EQ(steps(), Strings{"accessory"});
  // Alerts are off here, so the answer comes from the background launch alone.
  EXPECT_FALSE(d.applicationShouldTerminateAfterLastWindowClosed());
  EXPECT_EQ(d.mainWindow(), nullptr);
}

TEST_F(DelegateTest, TheWindowModeEndsWithItsWindowWhileSpokenAlertsAreOff) {
  QuorrelAppDelegate& d = launch(false);
  EXPECT_EQ(steps(), (Strings{"prewarm", "menu", "new window 1", "window 1 front", "activate",
                              "window 1 front", "activate"}));
  EXPECT_FALSE(std::filesystem::exists(f.controller().alertsLaunchAgentPath()));
  close();
  EXPECT_EQ(steps(), Strings{});
  EXPECT_TRUE(d.applicationShouldTerminateAfterLastWindowClosed());
}

TEST_F(DelegateTest, WithSpokenAlertsOnTheProcessKeepsMonitoringAfterTheWindowCloses) {
  QuorrelAppDelegate& d = launch(false, true);
  // "monitor start" precedes the second "front" because that one is posted and runs after the
  // launch call returns.
  EXPECT_EQ(steps(), (Strings{"prewarm", "menu", "new window 1", "window 1 front", "activate",
                              "monitor start", "window 1 front", "activate"}));
  EXPECT_TRUE(std::filesystem::exists(f.controller().alertsLaunchAgentPath()));
  close();
  EXPECT_EQ(steps(), Strings{"accessory"});
  EXPECT_FALSE(d.applicationShouldTerminateAfterLastWindowClosed());
  after(0.99);
  d.applicationDidBecomeActive();
  EXPECT_EQ(steps(), Strings{});
  // Closing suppresses activation for 1.0 second: 0.99 is ignored, 1.00 is not.
  after(0.01);
  d.applicationDidBecomeActive();
  // Entry 0 is "regular", since closing had made the application accessory.
  EXPECT_EQ(steps().at(1), "new window 2");  // a fresh window and view
}

TEST_F(DelegateTest, ShowingAndReopeningReuseTheWindowThatExists) {
  QuorrelAppDelegate& d = launch(false);
  steps();
  window().miniaturized = true;
  d.showMainWindowAction();
  // The loop has not run yet, so the posted repeat is absent from this list.
  EXPECT_EQ(steps(), (Strings{"window 1 deminiaturize", "window 1 front", "activate"}));
  EXPECT_TRUE(d.applicationShouldHandleReopen(true));
  f.time.runUntilIdle();
  EXPECT_EQ(app.windowsMade, 1);
  close();
  d.showMainWindowAction();
  EXPECT_EQ(app.windowsMade, 2);
}

TEST_F(DelegateTest, OtherWindowsAndLateDeferredStepsChangeNothing) {
  QuorrelAppDelegate& d = launch(false, true);
  steps();
  // The delegate tells windows apart by address. With alerts on, closing the main window would log
  // "accessory", so an empty list shows this one was ignored.
  FakeWindow other(9, f.log);
  d.windowWillClose(other);
  f.time.runUntilIdle();
  EXPECT_EQ(steps(), Strings{});
  ASSERT_NE(d.mainWindow(), nullptr);

  // The delegate goes before its deferred steps run.
  d.showMainWindowAction();
  d.windowWillClose(window());
  // Two steps are still posted: the repeated "front" and the reset of mainWindow_, which uses the
  // delegate itself. Both must notice that it is gone.
  delegate.reset();
  steps();
  f.time.runUntilIdle();
  EXPECT_EQ(steps(), Strings{});
}

TEST(LaunchMode, MonitorAlertsAnywhereSelectsTheBackgroundMode) {
  // The whole argument must match, including case, but its position is free.
  const struct {
    std::vector<const char*> args;
    bool background;
  } cases[] = {
      {{}, false},
      {{"--monitor-alerts"}, true},
      {{"-psn_0_1", "--monitor-alerts"}, true},
      {{"--monitor-alerts=1"}, false},
      {{"--MONITOR-ALERTS"}, false},
  };
  for (const auto& k : cases) EXPECT_EQ(isBackgroundLaunch(k.args), k.background);
}

TEST(LaunchMode, TheBackgroundModeIgnoresTheHangUpSignal) {
  struct sigaction before {};
  sigaction(SIGHUP, nullptr, &before);
  // An ignored signal stays ignored across exec, so a run under nohup stops here.
  ASSERT_EQ(before.sa_handler, SIG_DFL);
  ignoreHangUpSignal();
  struct sigaction now {};
  sigaction(SIGHUP, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  raise(SIGHUP);  // would end the test program otherwise
  // The disposition belongs to the whole process, so it is put back for the tests that follow.
  sigaction(SIGHUP, &before, nullptr);
}

}  // namespace
}  // namespace quorrel
