/*
 * Carries out the application delegate's requests for windows and menus with Qt. The port makes
 * the menus once and hands them to a main window built around new content; the returned
 * QtAppWindow owns that window and deletes it when it goes. Events travel the other way: the
 * menu's show command and a closing window call the delegate, if one is set. installMainMenu() has
 * to run before makeMainWindow(), since a window takes the menus that exist when it is made.
 */
#include "App/ui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>

namespace quorrel {
namespace {

constexpr QSize kContentSize(760, 660);
constexpr QSize kMinimumContentSize(680, 610);

// The main window as the delegate sees it. The window goes with it, so it
// must not go from inside one of the window's own event handlers.
class QtAppWindow final : public AppWindow {
 public:
  explicit QtAppWindow(MainWindow* window) : window_(window) {}
  ~QtAppWindow() override { delete window_; }
  bool isVisible() const override { return window_ && window_->isVisible(); }
  bool isMiniaturized() const override { return window_ && window_->isMinimized(); }
  void deminiaturize() override {
    // Clears the minimized bit alone, so a window that was maximized comes back maximized.
    if (window_) window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
  }
  void makeKeyAndOrderFront() override {
    if (!window_) return;
    window_->show();
    window_->raise();
    window_->activateWindow();
  }

 private:
  // Becomes null if the window is deleted by another path; the methods then do nothing, and
  // deleting null has no effect.
  QPointer<MainWindow> window_;
};

// Hands the standard key of an edit command to the widget with the focus,
// which does with it what it can (copy the selected text of a label, ...).
void sendToFocus(QKeySequence::StandardKey key) {
  QWidget* focus = QApplication::focusWidget();
  const QList<QKeySequence> bindings = QKeySequence::keyBindings(key);
  if (!focus || bindings.isEmpty()) return;
  const QKeyCombination combination = bindings.front()[0];
  // The event can live on the stack because sendEvent() delivers it before it returns; postEvent()
  // would take ownership of it.
  QKeyEvent press(QEvent::KeyPress, combination.key(), combination.keyboardModifiers());
  QApplication::sendEvent(focus, &press);
}

void withActiveWindow(const std::function<void(QWidget*)>& action) {
  if (QWidget* window = QApplication::activeWindow()) action(window);
}

}  // namespace

MainWindow::MainWindow(ContentView* content, const std::vector<QMenu*>& menus) {
  setWindowTitle(QString::fromUtf8(kMainWindowTitle));
  for (QMenu* menu : menus) menuBar()->addMenu(menu);
  setCentralWidget(content);
  const int menuHeight = menuBar()->sizeHint().height();
  // The larger value counts in each direction, then the menu bar is added: content that needs 720
  // × 590 under a menu bar 22 high gives 720 × 632.
  setMinimumSize(kMinimumContentSize.expandedTo(content->minimumSize()) + QSize(0, menuHeight));
  resize(kContentSize + QSize(0, menuHeight));
  if (const QScreen* screen = QApplication::primaryScreen()) {
    // Must follow resize(), because rect() has the size the window has at this moment.
    move(screen->availableGeometry().center() - rect().center());
  }
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The base class still works on this window afterwards, so the handler must not delete it.
  if (willClose_) willClose_();
  QMainWindow::closeEvent(event);
}

QtApplicationPort::QtApplicationPort(ContentFactory makeContent)
    : makeContent_(std::move(makeContent)) {}

QtApplicationPort::~QtApplicationPort() {
  // A menu bar does not take ownership of menus added to it, so they outlast the windows and are
  // deleted here.
  for (QMenu* menu : menus_) delete menu;
}

QAction* QtApplicationPort::addItem(QMenu* menu, const QString& title, const QKeySequence& keys,
                                    std::function<void()> action) {
  QAction* item = menu->addAction(title);
  item->setShortcut(keys);
  QObject::connect(item, &QAction::triggered, menu, std::move(action));
  return item;
}

void QtApplicationPort::installMainMenu() {
  // A second call would make another set of menus and lose the pointers to the first.
  if (!menus_.empty()) return;
  auto* app = new QMenu("Quorrel");
  addItem(app, "About Quorrel", {}, [] {
    QMessageBox::about(QApplication::activeWindow(), "About Quorrel", "Quorrel");
  });
  app->addSeparator();
  addItem(app, "Show Quorrel Window", QKeySequence(Qt::CTRL | Qt::Key_0), [this] {
    if (delegate_) delegate_->showMainWindowAction();
  });
  app->addSeparator();
  // Out of the way into the task bar: this desktop has no hidden applications.
  addItem(app, "Hide Quorrel", QKeySequence(Qt::CTRL | Qt::Key_H), [] {
    for (QWidget* window : QApplication::topLevelWidgets()) {
      // Hidden top-level widgets are passed over, because showMinimized() would make them appear.
      if (window->isVisible()) window->showMinimized();
    }
  });
  app->addSeparator();
  addItem(app, "Quit Quorrel", QKeySequence(Qt::CTRL | Qt::Key_Q), [] { QApplication::quit(); });

  auto* edit = new QMenu("Edit");
  addItem(edit, "Cut", QKeySequence::Cut, [] { sendToFocus(QKeySequence::Cut); });
  addItem(edit, "Copy", QKeySequence::Copy, [] { sendToFocus(QKeySequence::Copy); });
  addItem(edit, "Paste", QKeySequence::Paste, [] { sendToFocus(QKeySequence::Paste); });
  addItem(edit, "Select All", QKeySequence::SelectAll,
          [] { sendToFocus(QKeySequence::SelectAll); });

  auto* window = new QMenu("Window");
  addItem(window, "Close Window", QKeySequence(Qt::CTRL | Qt::Key_W),
          [] { withActiveWindow([](QWidget* w) { w->close(); }); });
  addItem(window, "Minimize", QKeySequence(Qt::CTRL | Qt::Key_M),
          [] { withActiveWindow([](QWidget* w) { w->showMinimized(); }); });
  addItem(window, "Zoom", {}, [] {
    withActiveWindow([](QWidget* w) { w->isMaximized() ? w->showNormal() : w->showMaximized(); });
  });
  menus_ = {app, edit, window};
}

std::shared_ptr<AppWindow> QtApplicationPort::makeMainWindow() {
  auto* window = new MainWindow(makeContent_(), menus_);
  auto appWindow = std::make_shared<QtAppWindow>(window);
  // The handler holds a plain pointer: a shared one, stored in the window that QtAppWindow owns,
  // would form a cycle and keep both alive.
  window->setCloseHandler([this, w = appWindow.get()] {
    if (delegate_) delegate_->windowWillClose(*w);
  });
  window_ = window;
  return appWindow;
}

void QtApplicationPort::activateIgnoringOtherApps() {
  if (window_) window_->activateWindow();
}

}  // namespace quorrel
