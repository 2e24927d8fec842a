// The window's widgets, offscreen: what the content view shows of its model
// and what its controls do, the main window and its closing, and the main
// loop over Qt's event loop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <qpa/qwindowsysteminterface.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "App/shell/app_delegate.h"
#include "App/shell/testing/shell_support.h"
#include "App/shell/window_process.h"
#include "App/ui/content_view.h"
#include "App/ui/main_window.h"
#include "App/ui/qt_main_loop.h"
#include "platform/queues.h"
#include "platform/testing/temp_dir.h"

namespace quorrel {
namespace {

using platform::PropertyValue;
using testing::Strings;

constexpr char kTovin[] = "com.tanwhisk.quorrel.provider.tovin";

class QtEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  char name_[16] = "window_test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

class ContentViewTest : public ::testing::Test {
 protected:
  ContentViewTest() {
    f.databasePath = f.missingDatabase();
    f.probes.avVoices = f.probes.nsVoices = testing::catalogIdentifiers();
  }
  ContentView& open() {
    view = std::make_unique<ContentView>(f.services());
    view->show();
    return *view;
  }
  // The main window, with its menus and a content view on the fixture,
  // shown.
  MainWindow* openMainWindow() {
    port = std::make_unique<QtApplicationPort>([this] { return new ContentView(f.services()); });
    port->installMainMenu();
    window = port->makeMainWindow();
    window->makeKeyAndOrderFront();
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* m = dynamic_cast<MainWindow*>(w); m && m->isVisible()) return m;
    }
    return nullptr;
  }
  template <class W>
  W* find(const char* name) {
    W* w = view->findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QString status() { return find<QLabel>("statusLine")->text(); }
  std::vector<QPushButton*> actionButtons() {
    std::vector<QPushButton*> out;
    for (const char* text :
         {"Set Selected as System &&\n\"Pardon Me!\" Voice", "Preview Alert", "Test Notification",
          "Hear Old Samantha", "Repair", "Restore Apple Default"}) {
      for (QPushButton* b : view->findChildren<QPushButton*>()) {
        if (b->text() == text) out.push_back(b);
      }
    }
    return out;
  }
  Strings spoken() {
    Strings out;
    for (const std::string& e : f.takeLog()) {
      if (e.starts_with("speak") || e.starts_with("legacy speak")) out.push_back(e);
    }
    return out;
  }

  testing::ModelFixture f;
  std::unique_ptr<ContentView> view;
  std::unique_ptr<QtApplicationPort> port;
  std::shared_ptr<AppWindow> window;  // goes before the port and its menus
};

TEST_F(ContentViewTest, AFreshWindowChecksTheRegistrationWithTheActionsDisabled) {
  open();
  EXPECT_EQ(status(), "Registering Speech Synthesis extension with macOS\u2026");
  EXPECT_TRUE(find<QProgressBar>("progress")->isVisible());
  const std::vector<QPushButton*> actions = actionButtons();
  ASSERT_EQ(actions.size(), 6u);
  for (QPushButton* b : actions) EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
  EXPECT_TRUE(find<QPushButton>((std::string("play:") + kTovin).c_str())->isEnabled());
  EXPECT_TRUE(find<QCheckBox>("speakAlertsToggle")->isEnabled());
  EXPECT_TRUE(find<QComboBox>("delayPicker")->isEnabled());

  f.time.runUntilEmpty();
  EXPECT_EQ(status(), "6/6 neural voices registered cleanly.");
  EXPECT_FALSE(find<QProgressBar>("progress")->isVisible());
  for (QPushButton* b : actionButtons()) EXPECT_TRUE(b->isEnabled());
}

// The contrast ratio of two colours, from their relative luminance.
double contrast(const QColor& a, const QColor& b) {
  const auto luminance = [](const QColor& c) {
    const auto channel = [](double v) {
      return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The contrast of a button's text with its background, as drawn: the
// background is the colour inside its border at the middle of its left
// side, the text the drawn colour that stands out most from it.
double textContrast(QPushButton* button) {
  const QImage image = button->grab().toImage();
  const QColor background = image.pixelColor(4, image.height() / 2);
  double best = 1;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 6; x < image.width() - 6; ++x) {
      best = std::max(best, contrast(background, image.pixelColor(x, y)));
    }
  }
  return best;
}

// With the monitor badge shown, at the window's minimum size: the voice
// lines end in "…" with the whole line as their tool tip, every button's
// text is whole, and a disabled button's text keeps a contrast of 3:1.
TEST_F(ContentViewTest, AtTheMinimumSizeNoTextIsCutAndDisabledTextIsReadable) {
  f.databasePath = f.readableDatabase();
  f.setPreference("TalkingAlertsSpeakTextFlag", PropertyValue(true));
  f.setPreference("SelectedVoiceName", PropertyValue(std::string(kTovin)), testing::kVoicePrefs);
  MainWindow* shown = openMainWindow();
  ASSERT_NE(shown, nullptr);
  shown->resize(shown->minimumSize());
  QApplication::processEvents();
  ASSERT_TRUE(shown->findChild<QWidget*>("monitorBadge")->isVisible());

  for (const char* name : {"defaultVoiceLine", "alertVoiceLine"}) {
    auto* line = shown->findChild<QLabel*>(name);
    ASSERT_NE(line, nullptr) << name;
    EXPECT_TRUE(line->text().endsWith(QChar(0x2026))) << line->text().toStdString();
    EXPECT_TRUE(line->toolTip().startsWith(line->text().chopped(1))) << name;
    EXPECT_LE(line->fontMetrics().horizontalAdvance(line->text()), line->contentsRect().width());
  }
  EXPECT_EQ(shown->findChild<QLabel*>("defaultVoiceLine")->toolTip(),
            "System & Spoken Content voice: Tovin (Neural)");

  std::vector<QPushButton*> disabled;
  for (QPushButton* b : shown->findChildren<QPushButton*>()) {
    if (!b->isVisible()) continue;
    EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString();
    if (!b->isEnabled()) disabled.push_back(b);
  }
  ASSERT_EQ(disabled.size(), 6u);  // the action bar, while the registration runs
  for (QPushButton* b : disabled) EXPECT_GE(textContrast(b), 3.0) << b->text().toStdString();
  f.time.runUntilEmpty();
}

TEST_F(ContentViewTest, PickersShowTheStoredModeAndTheNearestDelay) {
  f.setPreference("TalkingAlertsPhraseSelectionStrategy", PropertyValue(int64_t{0}));
  f.setPreference("TalkingAlertsStartDelay", PropertyValue(10.0));
  open();
  auto* phrase = find<QComboBox>("phrasePicker");
  auto* delay = find<QComboBox>("delayPicker");
  EXPECT_EQ(phrase->currentText(), "\"Pardon me!\"");
  EXPECT_EQ(phrase->count(), 8);  // four phrases, a divider, three modes
  EXPECT_EQ(delay->currentText(), "5s");
  EXPECT_EQ(view->model().startDelaySeconds(), 10);  // shown, not stored

  delay->activated(delay->findText("30s"));
  f.time.runUntilIdle();
  EXPECT_EQ(view->model().startDelaySeconds(), 30);
  EXPECT_EQ(delay->currentText(), "30s");
  phrase->activated(phrase->findText("Random phrase from list"));
  f.time.runUntilIdle();
  EXPECT_EQ(view->model().phraseMode(), TalkingAlertsPhraseMode::randomList());
}

TEST_F(ContentViewTest, PlayMovesTheSelectionFirstAndTheLegacyVoiceKeepsItsStatus) {
  open();
  f.time.runUntilEmpty();
  spoken();
  const auto* list = find<QListWidget>("voiceList");
  QTest::mouseClick(find<QPushButton>((std::string("play:") + kTovin).c_str()), Qt::LeftButton);
  EXPECT_EQ(view->model().selectedVoiceID(), kTovin);
  EXPECT_EQ(list->currentRow(), 1);
  EXPECT_EQ(status(), "Playing Tovin (Neural) (24 kHz offline neural)\u2026");
  const Strings afterPlay = spoken();
  ASSERT_EQ(afterPlay.size(), 1u);
  EXPECT_TRUE(afterPlay[0].starts_with(std::string("speak ") + kTovin + " interrupt "));

  QTest::mouseClick(view->findChild<QPushButton*>("hearOldSamantha"), Qt::LeftButton);
  EXPECT_EQ(status(), "Playing legacy robotic Samantha comparison\u2026");
  const Strings afterLegacy = spoken();
  ASSERT_EQ(afterLegacy.size(), 1u);
  EXPECT_TRUE(afterLegacy[0].starts_with("legacy speak "));

  // Without espeak-ng nothing plays, and the status says why.
  f.legacyVoice.available = false;
  QTest::mouseClick(view->findChild<QPushButton*>("hearOldSamantha"), Qt::LeftButton);
  EXPECT_EQ(status(), "Hear Old Samantha needs espeak-ng, which is not installed.");
}

TEST_F(ContentViewTest, TheToggleShowsTheWarningUntilTheDatabaseCanBeRead) {
  open();
  f.time.runUntilEmpty();
  auto* toggle = find<QCheckBox>("speakAlertsToggle");
  auto* badge = find<QWidget>("monitorBadge");
  auto* warning = find<QWidget>("permissionWarning");
  EXPECT_FALSE(badge->isVisible());
  EXPECT_FALSE(warning->isVisible());

  QTest::mouseClick(toggle, Qt::LeftButton);
  f.time.runUntilIdle();
  EXPECT_TRUE(view->model().speakAlertsEnabled());
  EXPECT_TRUE(toggle->isChecked());
  EXPECT_EQ(status(), "Spoken Alert Announcements enabled on macOS.");
  EXPECT_FALSE(badge->isVisible());
  EXPECT_TRUE(warning->isVisible());

  f.databasePath = f.readableDatabase();
  view->model().pollAccessibilityStatus();
  EXPECT_TRUE(badge->isVisible());
  EXPECT_FALSE(warning->isVisible());

  QTest::mouseClick(toggle, Qt::LeftButton);
  f.time.runUntilIdle();
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_FALSE(badge->isVisible());
  EXPECT_FALSE(warning->isVisible());
}

TEST_F(ContentViewTest, ASwitchThatCannotBeSavedShowsTheFailureAndStaysOff) {
  open();
  f.time.runUntilEmpty();
  const platform::SaveError denied{"/home/u/.config/quorrel/preferences/" +
                                       std::string(testing::kGeneralPrefs) + ".plist",
                                   "Permission denied"};
  f.prefs.failSaves(testing::kGeneralPrefs, denied);
  auto* toggle = find<QCheckBox>("speakAlertsToggle");
  QTest::mouseClick(toggle, Qt::LeftButton);
  f.time.runUntilEmpty();
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_EQ(status().toStdString(), "Not saved \u2014 " + denied.message() + ".");
}

TEST_F(ContentViewTest, TheMainWindowHasItsTitleSizeAndMenusAndReportsItsClosing) {
  MainWindow* shown = openMainWindow();
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->windowTitle().toStdString(),
            "Quorrel \u2014 Natural Spoken Alerts & System Voices for Mac");
  EXPECT_EQ(shown->centralWidget()->size(), QSize(760, 660));
  EXPECT_EQ(shown->minimumSize() - QSize(0, shown->menuBar()->height()), QSize(680, 610));
  QStringList menus;
  for (QAction* a : shown->menuBar()->actions()) menus << a->text();
  EXPECT_EQ(menus, (QStringList{"Quorrel", "Edit", "Window"}));
  QStringList items;
  for (QAction* a : shown->menuBar()->actions().front()->menu()->actions()) {
    if (!a->isSeparator()) items << a->text() + " " + a->shortcut().toString();
  }
  EXPECT_EQ(items, (QStringList{"About Quorrel ", "Show Quorrel Window Ctrl+0",
                                "Hide Quorrel Ctrl+H", "Quit Quorrel Ctrl+Q"}));
  EXPECT_TRUE(window->isVisible());
  shown->close();
  EXPECT_FALSE(window->isVisible());
}

// The user flips the spoken-alerts switch and closes the window 0.15 s
// later, while the switch's child processes (each taking 0.3 s) run. The
// window, its view and its model go; the switch's result, arriving later,
// is dropped. On the real main loop and queues.
TEST(WindowClosing, DuringTheSwitchItsChildrenFinishAndTheirResultIsDropped) {
  testing::ModelFixture f;
  f.probes.avVoices = f.probes.nsVoices = testing::catalogIdentifiers();
  f.databasePath = f.missingDatabase();
  QtMainLoop loop;
  platform::SerialQueue work("test.window-work");
  std::atomic<int> children{0};
  f.onTool = [&](const platform::ProcessCall&) {
    // A slow child, waited for as the real runner waits for one.
    if (loop.isCurrent()) {
      loop.pump(platform::seconds(0.3));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ++children;
  };
  const auto pumpUntil = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 200 && !done(); ++i) loop.pump(platform::seconds(0.05));
    return done();
  };
  QtApplicationPort port([&] {
    return new ContentView({loop, work, work, f.controller(), f.speechService, f.legacyVoice,
                            f.prefs, f.accessibility, testing::loggingMonitorSwitch(f.log),
                            [&] { return f.databasePath; }, f.runner, f.logSink});
  });
  std::shared_ptr<AppWindow> window = port.makeMainWindow();
  window->makeKeyAndOrderFront();
  QCheckBox* toggle = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* t = w->findChild<QCheckBox*>("speakAlertsToggle")) toggle = t;
  }
  ASSERT_NE(toggle, nullptr);
  ASSERT_TRUE(pumpUntil([&] {
    return toggle->window()->findChild<QLabel*>("statusLine")->text() ==
           "6/6 neural voices registered cleanly.";
  }));

  QTimer::singleShot(150, [&] { window.reset(); });
  QTest::mouseClick(toggle, Qt::LeftButton);
  EXPECT_TRUE(pumpUntil([&] { return !window && children >= 3; }));
  loop.pump(platform::seconds(0.2));  // the result reaches the main loop
  EXPECT_TRUE(f.controller().isTalkingAlertsEnabled());
  const Strings log = f.takeLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), "monitor start"), 0);
}

// A later launch finds this process holding the window channel: its
// request shows the window again after it was closed, and it ends.
TEST(WindowReopen, ALaterLaunchShowsTheClosedWindow) {
  testing::ModelFixture f;
  f.databasePath = f.missingDatabase();
  platform::testing::TempDir folder;
  const std::filesystem::path channel = folder.path() / kWindowChannelName;
  const platform::Logger log("com.tanwhisk.quorrel", "App", f.logSink);
  QtMainLoop loop;
  const auto visibleWindows = [] {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
      n += dynamic_cast<MainWindow*>(w) && w->isVisible();
    return n;
  };

  WindowLaunch launch = claimWindowProcess(channel, log);
  ASSERT_FALSE(launch.handedOver);
  ASSERT_NE(launch.reopenServer, nullptr);
  QtApplicationPort port([&] { return new ContentView(f.services()); });
  QuorrelAppDelegate delegate({loop, platform::systemClock(), port, f.speechService, f.controller(),
                               testing::loggingMonitorSwitch(f.log)},
                              false);
  port.setDelegate(&delegate);
  serveReopenRequests(*launch.reopenServer, loop, log,
                      [&] { delegate.applicationShouldHandleReopen(false); });
  delegate.applicationDidFinishLaunching();
  loop.pump(platform::seconds(0.05));
  ASSERT_EQ(visibleWindows(), 1);
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (dynamic_cast<MainWindow*>(w) && w->isVisible()) w->close();
  }
  loop.pump(platform::seconds(0.05));
  ASSERT_EQ(visibleWindows(), 0);

  std::atomic<bool> done{false};
  bool handedOver = false;
  std::thread later([&] {
    handedOver = claimWindowProcess(channel, log).handedOver;
    done = true;
  });
  for (int i = 0; i < 200 && !(done && visibleWindows() == 1); ++i) {
    loop.pump(platform::seconds(0.05));
  }
  later.join();
  EXPECT_TRUE(handedOver);
  EXPECT_EQ(visibleWindows(), 1);
  EXPECT_EQ(f.logSink->messages(),
            std::vector<std::string>{"Another launch asked for the window; showing it."});
  launch.reopenServer.reset();
}

// A window process whose main loop does not run (stuck in a long call)
// does not answer for it: the later launch hears no and opens its own
// window, and the request shows nothing when the loop runs again. A loop
// that runs answers.
TEST(WindowReopen, ALaunchWhileTheMainLoopIsStuckOpensItsOwnWindow) {
  platform::testing::TempDir folder;
  const std::filesystem::path channel = folder.path() / kWindowChannelName;
  auto sink = std::make_shared<platform::MemoryLogSink>();
  const platform::Logger log("com.tanwhisk.quorrel", "App", sink);
  QtMainLoop loop;
  WindowLaunch launch = claimWindowProcess(channel, log);
  ASSERT_NE(launch.reopenServer, nullptr);
  int reopened = 0;
  serveReopenRequests(*launch.reopenServer, loop, log, [&] { ++reopened; },
                      platform::seconds(0.2));

  // This thread is the main loop's, and it waits here.
  EXPECT_FALSE(claimWindowProcess(channel, log).handedOver);
  loop.pump(platform::seconds(0.1));
  EXPECT_EQ(reopened, 0);

  std::atomic<bool> done{false};
  bool handedOver = false;
  std::thread later([&] {
    handedOver = claimWindowProcess(channel, log).handedOver;
    done = true;
  });
  for (int i = 0; i < 200 && !done; ++i) loop.pump(platform::seconds(0.05));
  later.join();
  EXPECT_TRUE(handedOver);
  EXPECT_EQ(reopened, 1);
  launch.reopenServer.reset();
}

// Counts the key presses that reach a window.
class KeyPresses final : public QObject {
 public:
  int count = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    count += event->type() == QEvent::KeyPress;
    return false;
  }
};

// A nested wait (a child process waited for on the main thread) keeps
// posted work and timers running, but a key press queued by the window
// system waits for the outer loop: the code that waits may belong to a view
// that the user's input would take away.
TEST(QtMainLoop, ANestedWaitDeliversNoUserInput) {
  QtMainLoop loop;
  QWidget widget;
  widget.show();
  QApplication::processEvents();
  ASSERT_NE(widget.windowHandle(), nullptr);
  KeyPresses presses;
  widget.windowHandle()->installEventFilter(&presses);
  QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
      widget.windowHandle(), QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  bool posted = false;
  loop.post([&] { posted = true; });
  loop.pump(platform::seconds(0.05));
  EXPECT_TRUE(posted);
  EXPECT_EQ(presses.count, 0);
  QApplication::processEvents();  // the outer loop
  EXPECT_EQ(presses.count, 1);
}

TEST(QtMainLoop, RunsPostedDelayedAndRepeatingWorkOnTheGuiThread) {
  QtMainLoop loop;
  EXPECT_TRUE(loop.isCurrent());
  std::vector<std::string> ran;
  std::atomic<bool> otherThreadIsCurrent{true};
  std::thread([&] {
    otherThreadIsCurrent = loop.isCurrent();
    loop.post([&] { ran.push_back("from a thread"); });
  }).join();
  loop.post([&] { ran.push_back("posted"); });
  auto cancelled = loop.postAfter(platform::seconds(0.01), [&] { ran.push_back("cancelled"); });
  cancelled->cancel();
  loop.postAfter(platform::seconds(0.02), [&] { ran.push_back("delayed"); });
  int ticks = 0;
  auto tick = loop.repeat(platform::seconds(0), platform::seconds(0.01), [&] { ++ticks; });
  loop.pump(platform::seconds(0.1));
  tick->cancel();
  const int ticksAtCancel = ticks;
  loop.pump(platform::seconds(0.03));
  EXPECT_FALSE(otherThreadIsCurrent);
  EXPECT_EQ(ran, (std::vector<std::string>{"from a thread", "posted", "delayed"}));
  EXPECT_GE(ticksAtCancel, 2);
  EXPECT_EQ(ticks, ticksAtCancel);
}

}  // namespace
}  // namespace quorrel
